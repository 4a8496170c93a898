// The preview's downloads from the in-process host: caching, failures in both modes, and
// the generation rule that drops outdated outcomes.
#include "gui/common/pdf_preview.h"

#include <QSignalSpy>

#include "gui/archive/archive_page_support.h"

namespace ravlo::test {
namespace {

namespace fs = std::filesystem;
using gui::PdfPreview;

class RemotePreview : public ArchivePageTest {
protected:
    QString q(const fs::path& path) const { return QString::fromStdString(path.string()); }
    PdfPreview preview{host.client()};
};

TEST_F(RemotePreview, DownloadsOnceThenShowsTheCachedCopy) {
    const fs::path bundle = place_pdf("scanned", "Bundle.pdf", 4);
    QSignalSpy loaded(&preview, &PdfPreview::loaded);
    preview.load_remote(q(bundle), "2026-01-02T03:04:05+00:00");
    ASSERT_EQ(loaded.count(), 1);
    EXPECT_EQ(loaded[0][1].toInt(), 4);
    EXPECT_EQ(preview.remote_path(), q(bundle));
    const QString local = preview.local_path();
    EXPECT_TRUE(local.startsWith(q(host.data_folder() / "preview_cache")));

    // The same key is served from the cache, even with the file gone from the host.
    fs::remove(bundle);
    preview.unload();
    preview.load_remote(q(bundle), "2026-01-02T03:04:05+00:00");
    EXPECT_EQ(preview.local_path(), local);
    EXPECT_EQ(preview.page_count(), 4);
    EXPECT_TRUE(dialogs.dialogs().empty());
}

TEST_F(RemotePreview, FailureInNormalModeKeepsThePreviousPdfAndWarns) {
    const fs::path shown = place_pdf("scanned", "Shown.pdf", 2);
    preview.load_remote(q(shown), "t1");
    preview.change_page(1);
    preview.load_remote(q(host.archive_root() / "outside.pdf"), "t2");
    EXPECT_EQ(dialogs.last(), (RecordedDialog{"warn", "PDF Preview", "Preview unavailable (403)", {}}));
    EXPECT_EQ(preview.remote_path(), q(shown));
    EXPECT_EQ(preview.page(), 1);
    EXPECT_EQ(preview.page_label()->text(), "Page 2 of 2");
}

TEST_F(RemotePreview, FailureInSilentModeEmptiesThePreviewWithItsNotice) {
    const fs::path shown = place_pdf("scanned", "Shown.pdf", 2);
    preview.load_remote(q(shown), "t1");
    preview.load_remote(q(area("quarantine") / "missing.pdf"), "t2", true);
    EXPECT_TRUE(dialogs.dialogs().empty());
    EXPECT_FALSE(preview.document_shown());
    EXPECT_EQ(preview.remote_path(), "");
    EXPECT_EQ(preview.image()->text(), "Preview unavailable — refresh Quarantine");
}

TEST_F(RemotePreview, OutcomesOvertakenByAnUnloadOrANewerLoadAreDropped) {
    const fs::path first = place_pdf("scanned", "First.pdf", 3);
    QWidget window;
    preview.setParent(&window);
    show_and_expose(window);
    QSignalSpy loaded(&preview, &PdfPreview::loaded);

    // A download that arrives after an unload shows nothing.
    preview.load_remote(q(first), "a");
    preview.unload();
    ASSERT_TRUE(wait_for_background());
    EXPECT_EQ(loaded.count(), 0);
    EXPECT_FALSE(preview.document_shown());
    EXPECT_EQ(preview.image()->text(), "Select a PDF to preview");

    // Nor does its error: no box.
    preview.load_remote(q(host.archive_root() / "outside.pdf"), "b");
    preview.unload();
    ASSERT_TRUE(wait_for_background());
    EXPECT_TRUE(dialogs.dialogs().empty());

    // A load refused because the window is busy drops the one under way as well.
    preview.load_remote(q(first), "c");
    preview.load_remote(q(first), "d");  // refused: the first download still runs
    ASSERT_TRUE(wait_for_background());
    EXPECT_EQ(loaded.count(), 0);
    EXPECT_FALSE(preview.document_shown());

    preview.load_remote(q(first), "e");
    ASSERT_TRUE(wait_for_background());
    EXPECT_EQ(loaded.count(), 1);
    EXPECT_EQ(preview.page_count(), 3);
    preview.setParent(nullptr);
}

}  // namespace
}  // namespace ravlo::test
