#pragma once
// What the archive page tests share: the in-process host with its archive, scripted
// dialogs, PDFs placed in the archive's folders, and the host's audit trail.
#include <gtest/gtest.h>

#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTableWidget>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <algorithm>
#include <vector>

#include "engine/store/database_accounts.h"
#include "fixtures/pdf_maker.h"
#include "gui/archive/page_parts.h"
#include "gui/support/gui_host.h"
#include "gui/support/gui_test.h"
#include "gui/support/scripted_interaction.h"

namespace ravlo::test {

class ArchivePageTest : public ::testing::Test {
protected:
    std::filesystem::path area(const char* name) const { return host.archive_root() / name; }
    // A numbered PDF below an archive area; old enough to count as Ready in Waiting.
    std::filesystem::path place_pdf(const char* area_name, const std::string& relative, int pages = 2,
                                    std::chrono::hours age = std::chrono::hours(1)) const {
        const std::filesystem::path path = make_numbered_pdf(area(area_name) / relative, pages);
        std::filesystem::last_write_time(path, std::filesystem::file_time_type::clock::now() - age);
        return path;
    }
    std::vector<AuditEvent> audit() const { return list_audit_events(host.database()); }
    std::size_t audit_count() const { return audit().size(); }
    static QString cell(const QTableWidget* table, int row, int column) {
        const QTableWidgetItem* item = table->item(row, column);
        return item == nullptr ? QString() : item->text();
    }
    static std::vector<std::filesystem::path> files_in(const std::filesystem::path& folder) {
        std::vector<std::filesystem::path> out;
        std::error_code error;
        for (const auto& entry : std::filesystem::directory_iterator(folder, error)) out.push_back(entry.path());
        std::sort(out.begin(), out.end());
        return out;
    }

    GuiTestHost host;
    ScriptedInteraction dialogs;
};

}  // namespace ravlo::test
