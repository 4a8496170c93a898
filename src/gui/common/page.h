#pragma once
// The contract between the main window and its pages.
//
// How to add a page
// 1. Derive the page from Page and build it from a PageContext: the shared HostClient
//    (every host request of the page goes through it) and the computer's LocalConfig.
//        class QuarantinePage : public Page {
//            Q_OBJECT
//        public:
//            explicit QuarantinePage(const PageContext& context, QWidget* parent = nullptr);
//            void refresh() override;
//            void unload_preview() override;
//            ...
//        };
// 2. Override the entry operation the main window calls on a visit (page_rules() in
//    gui/shell/navigation.h says which one: refresh, load_root or open_page) and whatever
//    else of the contract the page has (reset_page and has_source for the two filing pages,
//    the preview hooks for pages with a PdfPreview, select_tab and check_automatic for
//    Settings). An entry returns at once: it starts its own request with
//        run_busy(this, "Loading…", operation, completed, failed);
//    which uses the busy slot of the main window, because the page lives in its page stack,
//    and shows its own failures (interaction().warn(this, <page name>, error_text(error))).
//    A visit refused because the window is busy loads nothing.
// 3. Add one line to page_factories() in gui/shell/pages.cpp:
//        {"Quarantine", make_page<QuarantinePage>},
//    The sidebar lists exactly the pages that have a line there, in navigation order.
#include <functional>
#include <vector>

#include <QString>
#include <QWidget>

#include "engine/config/config.h"
#include "gui/common/json_value.h"

namespace ravlo {
class HostClient;
}

namespace ravlo::gui {

struct PageContext {
    HostClient& client;   // shared by every window and worker of the program
    LocalConfig& config;  // the computer's configuration; it outlives the pages
    bool host_role() const { return config.mode == "host"; }
};

class Page : public QWidget {
    Q_OBJECT
public:
    explicit Page(const PageContext& context, QWidget* parent = nullptr)
        : QWidget(parent), client_(context.client), config_(context.config) {}

    // Entry operations (one of them is the page's; see page_rules()).
    virtual void refresh() {}
    virtual void load_root() {}
    virtual void open_page() {}

    // The two filing pages: forget the chosen PDF, target and plan, clear the inputs and unload
    // the preview; has_source is true once the user has chosen a PDF on the page.
    virtual void reset_page() {}
    virtual bool has_source() const { return false; }

    // Pages with a PdfPreview: unload drops the document; the full-screen state only relabels
    // the preview's full-screen button (the main window leaves full screen itself).
    virtual void unload_preview() {}
    virtual void set_preview_fullscreen_state(bool fullscreen) { (void)fullscreen; }

    // Settings: show a tab by its label; the Updates tab's automatic check.
    virtual void select_tab(const QString& label) { (void)label; }
    virtual void check_automatic() {}

signals:
    // Folder Merging: the number of folders that need attention, between dashboard reads.
    void attention_count_changed(int count);
    // Settings (Updates tab, automatic check only): an update record.
    void update_available(const ravlo::gui::JsonValue& update);

protected:
    HostClient& client() const { return client_; }
    LocalConfig& config() const { return config_; }
    bool host_role() const { return config_.mode == "host"; }

private:
    HostClient& client_;
    LocalConfig& config_;
};

using PageFactory = std::function<Page*(const PageContext& context, QWidget* parent)>;

template <class PageType>
Page* make_page(const PageContext& context, QWidget* parent) {
    return new PageType(context, parent);
}

struct PageEntry {
    QString name;  // a page name of the navigation
    PageFactory make;
};

// The pages the main window builds, in building order (gui/shell/pages.cpp).
std::vector<PageEntry> page_factories();

// Shows a page of the main window that holds `from` (walking up its parent widgets);
// false when there is none. The Processing Profile Wizard uses it to open Settings.
bool select_page_from(QWidget* from, const QString& page_name);

}  // namespace ravlo::gui
