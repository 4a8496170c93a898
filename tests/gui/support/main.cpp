// The GUI test program: one QApplication with the panel's look, then every GoogleTest case.
#include <cstdlib>

#include <QApplication>

#include <gtest/gtest.h>

#include "gui/common/look.h"

int main(int argc, char** argv) {
    setenv("QT_QPA_PLATFORM", "offscreen", 0);
    QApplication application(argc, argv);
    ravlo::gui::apply_application_look(application);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
