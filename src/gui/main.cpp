// ravlo-panel: the desktop control panel.
#include <cstdio>
#include <cstdlib>

#include <QApplication>

#include "gui/common/look.h"
#include "gui/shell/app.h"

namespace {

bool variable_set(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr && *value != '\0';
}

}  // namespace

int main(int argc, char** argv) {
    // Without a display Qt would stop with a platform plugin error; say it plainly instead.
    if (!variable_set("QT_QPA_PLATFORM") && !variable_set("DISPLAY") && !variable_set("WAYLAND_DISPLAY")) {
        std::fputs("ravlo-panel needs a graphical display (DISPLAY or WAYLAND_DISPLAY is not set).\n", stderr);
        return 1;
    }
    QApplication application(argc, argv);
    ravlo::gui::apply_application_look(application);
    const ravlo::gui::PanelArguments arguments = ravlo::gui::parse_panel_arguments(QApplication::arguments());
    return ravlo::gui::run_panel(arguments, ravlo::gui::default_panel_windows(application));
}
