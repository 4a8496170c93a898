/*
 * Declares the wizard page that keeps its own copies of examples, zones and fields between
 * load_step and gather_step. The public actions are the ones the buttons trigger, and the
 * accessors expose the resulting state and widgets. The private methods form a chain from choosing
 * an example through rendering its page to refilling the zone list, with the two commit methods
 * saving typed text before the chain moves on.
 */
#pragma once
// Step 5: the profile's example PDFs (uploaded to the host's sample store as they are added)
// and the field zones drawn on their pages, with the value expected in each zone.
#include <memory>
#include <vector>

#include "gui/profiles/wizard_step.h"
#include "gui/profiles/zone_geometry.h"

class QComboBox;
class QLabel;
class QLineEdit;
class QListWidget;
class QPdfDocument;
class QPushButton;
class QScrollArea;

namespace ravlo::gui {

class ZoneCanvas;

// Checked when PDFs are added; load takes whatever number the draft holds.
inline constexpr int MAXIMUM_EXAMPLES = 10;

class ExampleZonesPage : public WizardStep {
    Q_OBJECT
public:
    // The client is kept by reference and has to outlive the page. ensure_profile is called once
    // for each add, before the first upload, and returns the profile's id or nullopt to call the
    // add off.
    ExampleZonesPage(HostClient& client, std::function<std::optional<std::int64_t>()> ensure_profile,
                     QWidget* parent = nullptr);
    ~ExampleZonesPage() override;

    void load_step(const ProcessingProfileDraft& draft) override;
    void gather_step(ProcessingProfileDraft& draft) override;
    void fields_changed(const std::vector<FieldRule>& fields) override { set_fields(fields); }
    // Leaving the step closes the open PDF; the examples and zones stay in memory.
    void finish_step() override { unload(); }

    void load(const std::vector<ExampleDocument>& examples, const std::vector<FieldZone>& zones,
              const std::vector<FieldRule>& fields);
    void set_fields(const std::vector<FieldRule>& fields);
    void unload();

    void add_pdfs();
    void remove_example();
    void draw_new_zone();
    void delete_selected_zone();
    void zoom_by(double factor);
    void fit();
    void turn_page(int offset);

    const std::vector<ExampleDocument>& examples() const { return examples_; }
    const std::vector<FieldZone>& zones() const { return zones_; }
    double zoom() const { return zoom_; }
    int page_index() const { return page_index_; }
    ZoneCanvas* canvas() const { return canvas_; }
    QListWidget* example_list() const { return example_list_; }
    QListWidget* zone_list() const { return zone_list_; }
    QLineEdit* expected_field() const { return expected_; }
    QLineEdit* layout_field() const { return layout_; }
    QComboBox* field_box() const { return field_box_; }
    QLabel* page_label() const { return page_label_; }
    QLabel* zoom_label() const { return zoom_label_; }
    QPushButton* previous_button() const { return previous_; }
    QPushButton* next_button() const { return next_; }

private:
    void refill_examples(int select_row);
    void show_example(int row);
    void render_page();
    void update_controls();
    void refill_zones();
    void select_zone_row(int row);
    void commit_expected();
    void commit_layout();
    std::vector<std::size_t> page_zone_indexes() const;
    std::vector<PercentRect> page_rects() const;
    // Points into examples_, so it is valid only until that vector changes.
    const ExampleDocument* shown_example() const;
    QString field_label(const std::string& key) const;

    HostClient& client_;
    std::function<std::optional<std::int64_t>()> ensure_profile_;
    std::vector<ExampleDocument> examples_;
    // Zones of all examples and pages in one list, tied to an example by name and to a page by a
    // number counted from 1.
    std::vector<FieldZone> zones_;
    std::vector<FieldRule> fields_;
    std::unique_ptr<QPdfDocument> document_;
    // The example whose data the fields show, -1 for none. It lags behind the list's current row
    // during a switch, which lets the commits reach the old example.
    int shown_row_ = -1;
    // Counts from 0; one is added for display and for comparing with a zone's page number.
    int page_index_ = 0;
    // Factor on top of the fitted size, reset to 1.0 for each example shown but kept when turning
    // pages.
    double zoom_ = 1.0;
    int selected_zone_ = -1;       // row of the zone list (index among the page's zones)
    bool expected_edited_ = false;  // the expected value field holds a typed, uncommitted text

    QListWidget* example_list_;
    QLineEdit* layout_;
    QPushButton* previous_;
    QLabel* page_label_;
    QPushButton* next_;
    QLabel* zoom_label_;
    QScrollArea* scroll_;
    ZoneCanvas* canvas_;
    QComboBox* field_box_;
    QListWidget* zone_list_;
    QLineEdit* expected_;
};

}  // namespace ravlo::gui
