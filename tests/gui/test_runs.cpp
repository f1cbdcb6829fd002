// Runs over made-up files: checks before the run, the overwrite questions,
// failures and their summary, abort, the page-change veto, closing during a
// run. The files begin like JPEG or TVK files but hold nothing else, so every
// conversion fails; a run over real files is in corpus_runs.cpp. Only the
// warnings' test converts a small sample JPEG for real.
#include <cmath>
#include <cstdlib>
#if defined(__linux__)
#include <sched.h>
#endif
#include <regex>

#include <wx/checkbox.h>
#include <wx/filepicker.h>
#include <wx/gauge.h>
#include <wx/log.h>
#include <wx/statusbr.h>

#include "codec/frame/codec.h"
#include "gui_test_support.h"
#include "sample_jpeg.h"

namespace gui_test {
namespace {

namespace fs = std::filesystem;

class RunTest : public FrameTest {
protected:
    wxString Add(const std::string& name, size_t size = 400) {
        wxString path = MakeFile(dir, name, "\xFF\xD8", size);
        EXPECT_TRUE(frame->AddJpegEntry(path));
        return path;
    }
    int Summaries() {
        int n = 0;
        for (const auto& s : hook.seen) n += s.title.StartsWith(wxT("Processing"));
        return n;
    }
    tarvik_test::TempDir dir;
};

TEST_F(RunTest, FailedConversionsShowTheirReasonAndTheSummary) {
    Add("broken.jpg");
    Add("also_broken.jpg");
    Click(ID_COMPRESS);
    EXPECT_TRUE(frame->IsRunActive());
    EXPECT_FALSE(Control(ID_COMPRESS)->IsEnabled());
    EXPECT_TRUE(Control(ID_ABORT_COMPRESSION)->IsEnabled());
    EXPECT_TRUE(Control(ID_ABORT_DECOMPRESSION)->IsEnabled());
    EXPECT_FALSE(frame->GetMenuBar()->IsEnabled(wxID_ABOUT));
    EXPECT_TRUE(frame->GetMenuBar()->IsEnabled(wxID_EXIT));
    ASSERT_TRUE(WaitForRun());
    for (const auto& text : Column(true, 2)) {
        EXPECT_EQ(text.rfind("Error (", 0), 0u) << text;
        EXPECT_EQ(text.back(), ')') << text;
    }
    EXPECT_FALSE(fs::exists(dir / "broken.tvk"));
    EXPECT_EQ(static_cast<wxGauge*>(Control(ID_COMPRESSION_GAUGE))->GetValue(), 1000);
    EXPECT_TRUE(Control(ID_COMPRESSION_GAUGE)->IsEnabled());
    EXPECT_TRUE(Control(ID_COMPRESS)->IsEnabled());
    EXPECT_FALSE(Control(ID_ABORT_COMPRESSION)->IsEnabled());
    EXPECT_FALSE(Control(ID_COMPRESSION_FOLDER)->IsEnabled());  // the choice says: next to the input
    ASSERT_TRUE(PumpUntil([&] { return Summaries() == 1; }));
    const SeenDialog& box = hook.seen.back();
    EXPECT_EQ(ToStd(box.title), "Processing errors");
    EXPECT_EQ(ToStd(box.message),
              "There were 2 processing errors, please see the detailed messages in the file list.");
    EXPECT_TRUE(box.style & wxICON_ERROR);
    EXPECT_EQ(frame->GetErrorCount(), 2);
}

// The names the window gives: compressing replaces the extension;
// restoring follows the name record of the file's first bytes (the tool's
// files), else keeps a JPEG suffix left once ".tvk" is gone, else gains
// ".jpg". Every restored file holds the photo's bytes.
TEST_F(RunTest, RestoredNamesFollowTheFilesRecordAndCompressedNamesReplaceTheExtension) {
    const std::vector<uint8_t> jpeg = tarvik_test::sample_jpeg();
    auto tvk = [&](bool tagged, bool record) {
        ConversionOptions options;
        options.integrity_check = tagged;
        options.name_record = record;
        uint8_t* out = nullptr;
        int32_t size = 0;
        char message[256];
        EXPECT_TRUE(convert_memory(jpeg.data(), jpeg.size(), options, &out, &size, message, sizeof message));
        std::vector<uint8_t> bytes(out, out + size);
        std::free(out);
        return bytes;
    };
    const std::vector<uint8_t> recorded = tvk(true, true), plain = tvk(false, false);
    const struct {
        const char* name;
        const std::vector<uint8_t>* bytes;
        const char* restored;
    } rows[] = {
        {"IMG_0001.JPG.tvk", &recorded, "IMG_0001.JPG"},
        {"noext.tvk", &recorded, "noext"},
        {"u.jpg.bak.tvk", &recorded, "u.jpg.bak"},
        {"IMG_0002.JPG.tvk", &plain, "IMG_0002.JPG"},
        {"photo.tvk", &plain, "photo.jpg"},
        {"w.jpg.bak.tvk", &plain, "w.jpg.bak.jpg"},
        {"data", &plain, "data.jpg"},
    };
    for (const auto& r : rows) {
        tarvik_test::write_file(dir / r.name, *r.bytes);
        ASSERT_TRUE(frame->AddTvkEntry(wxString::FromUTF8((dir / r.name).string()))) << r.name;
    }
    Notebook()->SetSelection(1);
    Click(ID_DECOMPRESS);
    ASSERT_TRUE(WaitForRun());
    EXPECT_EQ(frame->GetErrorCount(), 0) << ::testing::PrintToString(Column(false, 2));
    for (const auto& r : rows) {
        EXPECT_EQ(tarvik_test::read_file(dir / r.restored), jpeg) << r.name << " -> " << r.restored;
    }

    Notebook()->SetSelection(0);
    const struct {
        const char* name;
        const char* compressed;
    } jpegs[] = {{"c.jpeg", "c.tvk"}, {"CAMERA.JPG", "CAMERA.tvk"}, {"bare", "bare.tvk"}};
    for (const auto& j : jpegs) {
        tarvik_test::write_file(dir / j.name, jpeg);
        ASSERT_TRUE(frame->AddJpegEntry(wxString::FromUTF8((dir / j.name).string())));
    }
    Click(ID_COMPRESS);
    ASSERT_TRUE(WaitForRun());
    EXPECT_EQ(frame->GetErrorCount(), 0) << ::testing::PrintToString(Column(true, 2));
    for (const auto& j : jpegs) EXPECT_TRUE(fs::exists(dir / j.compressed)) << j.name;
}

// A file that converts with a warning: with "Ignore Warnings" its row shows
// the output's size and the warning, and the summary counts it among the
// warnings; without, it fails like any other file.
TEST_F(RunTest, WarningsPassedOverShowInTheirRowAndTheSummary) {
    const std::string warning = "unknown marker found: FF F0";
    struct Case {
        const char* name;
        bool ignore, verify;
    };
    for (const Case& c : {Case{"warnings stop", false, false}, Case{"warnings ignored", true, false},
                          Case{"warnings ignored, verify", true, true}}) {
        SCOPED_TRACE(c.name);
        tarvik_test::TempDir here;
        tarvik_test::write_file(here / "warned.jpg", tarvik_test::sample_jpeg_with_warning());
        tarvik_test::write_file(here / "clean.jpg", tarvik_test::sample_jpeg());
        ASSERT_TRUE(PumpUntil([&] { return !frame->IsRunActive(); }));
        Click(ID_CLEAR_COMPRESSION_LIST);
        for (const char* n : {"warned.jpg", "clean.jpg"}) {
            ASSERT_TRUE(frame->AddJpegEntry(wxString::FromUTF8((here / n).string())));
        }
        frame->GetMenuBar()->Check(ID_IGNORE_WARNINGS, c.ignore);
        static_cast<wxCheckBox*>(Control(ID_VERIFY))->SetValue(c.verify);
        const int summaries = Summaries();
        Click(ID_COMPRESS);
        ASSERT_TRUE(WaitForRun());
        ASSERT_TRUE(PumpUntil([&] { return Summaries() == summaries + 1; }));
        const std::vector<std::string> rows = Column(true, 2);
        ASSERT_EQ(rows.size(), 2u);
        auto size_of = [&](const char* n) {
            return ToStd(wxFileName::GetHumanReadableSize(wxULongLong(fs::file_size(here / n)), wxT("Not available"), 1,
                                                          wxSIZE_CONV_TRADITIONAL));
        };
        EXPECT_EQ(rows[1], size_of("clean.tvk"));
        const SeenDialog& box = hook.seen.back();
        if (c.ignore) {
            EXPECT_EQ(rows[0], size_of("warned.tvk") + " (Warning: " + warning + ")");
            EXPECT_EQ(ToStd(box.title), "Processing warnings");
            EXPECT_EQ(ToStd(box.message),
                      "There were 1 processing warnings, please see the detailed messages in the file list.");
            EXPECT_EQ(frame->GetErrorCount(), 0);
            EXPECT_EQ(frame->GetWarningCount(), 1);
        } else {
            EXPECT_EQ(rows[0], "Error (" + warning + ")");
            EXPECT_FALSE(fs::exists(here / "warned.tvk"));
            EXPECT_EQ(ToStd(box.title), "Processing errors");
            EXPECT_EQ(frame->GetErrorCount(), 1);
            EXPECT_EQ(frame->GetWarningCount(), 0);
        }
    }
}

// File names are data: nothing in them is expanded, so a name with "$(...)",
// "${...}" or "~" opens no warning box; its row fails only because the
// made-up file does not convert.
TEST_F(RunTest, NamesAreNotExpanded) {
    // The window shows warnings of the toolkit's log in a box; catch them here.
    struct Warnings : wxLog {
        int count = 0;
        void DoLogRecord(wxLogLevel level, const wxString&, const wxLogRecordInfo&) override {
            if (level <= wxLOG_Warning) ++count;
        }
    } warnings;
    wxLog* previous = wxLog::SetActiveTarget(&warnings);
    for (const char* n : {"$(date).jpg", "${HOME.jpg", "~x.jpg", "$HOME.jpg"}) Add(n);
    Click(ID_COMPRESS);
    const bool ended = WaitForRun();
    wxLog::SetActiveTarget(previous);
    EXPECT_EQ(warnings.count, 0);
    ASSERT_TRUE(ended);
    ASSERT_TRUE(PumpUntil([&] { return Summaries() == 1; }));
    PumpFor(200);
    ASSERT_EQ(hook.seen.size(), 1u) << ToStd(hook.seen.back().title) << ": " << ToStd(hook.seen.back().message);
    EXPECT_EQ(ToStd(hook.seen[0].message),
              "There were 4 processing errors, please see the detailed messages in the file list.");
    for (const auto& text : Column(true, 2)) EXPECT_EQ(text.rfind("Error (", 0), 0u) << text;
}

TEST_F(RunTest, ChecksBeforeTheRunAreShownInTheirRows) {
    Add("a.jpg");
    Add("a.jpeg");  // the same output name as a.jpg
    Click(ID_COMPRESS);
    ASSERT_TRUE(WaitForRun());
    std::vector<std::string> status = Column(true, 2);
    ASSERT_EQ(status.size(), 2u);
    EXPECT_EQ(status[1], "Error: Output file name is already used by another output file");

    // Into a folder that does not exist: every row says so, nothing runs.
    Choose(ID_COMPRESSION_PLACEMENT, 1);
    static_cast<wxDirPickerCtrl*>(Control(ID_COMPRESSION_FOLDER))
        ->SetPath(wxString::FromUTF8((dir / "no" / "such").string()));
    Click(ID_COMPRESS);
    EXPECT_FALSE(frame->IsRunActive());
    EXPECT_EQ(Column(true, 2), (std::vector<std::string>(2, "Error: Output directory does not exist")));

    // Restoring a.tvk-named TVK file into its own folder with the same name
    // would overwrite the input.
    tarvik_test::TempDir other;
    wxString self = MakeFile(other, "self.jpg", "JS", 100);
    ASSERT_TRUE(frame->AddTvkEntry(self));
    Notebook()->SetSelection(1);
    Click(ID_DECOMPRESS);
    EXPECT_FALSE(frame->IsRunActive());
    EXPECT_EQ(Column(false, 2), (std::vector<std::string>{"Error: Output file is the same as input file"}));
}

// The overwrite question for each output that exists, and what each answer
// does with the rest of the start.
TEST_F(RunTest, OverwriteAnswers) {
    for (const char* n : {"a.jpg", "b.jpg", "c.jpg"}) Add(n);
    auto existing = [&](const char* n) {
        tarvik_test::write_file(dir / n, {'o', 'l', 'd'});
        return dir / n;
    };
    struct Case {
        const char* name;
        std::vector<int> answers;
        int questions;                        // how many were asked
        std::vector<bool> queued;             // which rows got a job
        bool started;
    };
    const Case cases[] = {
        {"yes", {wxID_YES, wxID_YES, wxID_YES}, 3, {true, true, true}, true},
        {"yes to all", {wxID_YESTOALL}, 1, {true, true, true}, true},
        {"no", {wxID_NO, wxID_YES, wxID_NO}, 3, {false, true, false}, true},
        {"cancel", {wxID_YES, wxID_CANCEL}, 2, {false, false, false}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (const char* n : {"a.tvk", "b.tvk", "c.tvk"}) existing(n);
        hook.seen.clear();
        size_t next = 0;
        hook.answer = [&](wxDialog* d) {
            if (!dynamic_cast<TVOverwriteDialog*>(d)) return int(wxID_OK);
            return next < c.answers.size() ? c.answers[next++] : int(wxID_YES);
        };
        Click(ID_COMPRESS);
        EXPECT_EQ(frame->IsRunActive(), c.started);
        ASSERT_TRUE(WaitForRun());
        EXPECT_EQ(hook.Count(wxT("overwrite")), c.questions);
        EXPECT_EQ(ToStd(hook.seen[0].message), (dir / "a.tvk").string());
        std::vector<std::string> status = Column(true, 2);
        for (size_t row = 0; row < 3; ++row) {
            // A queued job failed (made-up input): nothing replaced the old
            // output, so it is kept. A skipped row is empty and its old output
            // is untouched too.
            EXPECT_EQ(!status[row].empty(), c.queued[row]) << row << ": " << status[row];
            const fs::path out = dir / (std::string(1, char('a' + row)) + ".tvk");
            EXPECT_EQ(tarvik_test::read_file(out), (std::vector<uint8_t>{'o', 'l', 'd'})) << out;
        }
        EXPECT_TRUE(Control(ID_COMPRESS)->IsEnabled());
        PumpFor(100);
    }
}

TEST_F(RunTest, AbortEndsTheRun) {
    for (int i = 0; i < 60; ++i) Add("f" + std::to_string(i) + ".jpg", 20000);
    Click(ID_COMPRESS);
    ASSERT_TRUE(frame->IsRunActive());
    Click(ID_ABORT_COMPRESSION);
    EXPECT_FALSE(Control(ID_ABORT_COMPRESSION)->IsEnabled());
    EXPECT_TRUE(Control(ID_ABORT_DECOMPRESSION)->IsEnabled());
    EXPECT_EQ(ToStd(frame->GetStatusBar()->GetStatusText(0)), "Please wait...");
    ASSERT_TRUE(WaitForRun());
    EXPECT_EQ(ToStd(frame->GetStatusBar()->GetStatusText(0)), "");
    EXPECT_TRUE(Control(ID_COMPRESS)->IsEnabled());
    EXPECT_FALSE(Control(ID_ABORT_DECOMPRESSION)->IsEnabled());
    // Rows whose job was dropped stay empty and count no error.
    int done = 0;
    for (const auto& s : Column(true, 2)) done += !s.empty();
    EXPECT_EQ(frame->GetErrorCount(), done);
    // The gauge counts the files that were done, out of all the run began with.
    EXPECT_EQ(static_cast<wxGauge*>(Control(ID_COMPRESSION_GAUGE))->GetValue(),
              int(std::floor(1000.0 * done / 60 + 0.5)));
    // The summary says the run was aborted, and how far it got.
    ASSERT_TRUE(PumpUntil([&] { return Summaries() == 1; }));
    const std::string aborted = "Processing was aborted: " + std::to_string(done) + " of 60 files were done.";
    EXPECT_NE(ToStd(hook.seen.back().message).find(aborted), std::string::npos) << ToStd(hook.seen.back().message);
    // A late click on the abort button changes nothing.
    Click(ID_ABORT_COMPRESSION);
    EXPECT_EQ(ToStd(frame->GetStatusBar()->GetStatusText(0)), "");
}

TEST_F(RunTest, PageStaysInFrontWhileTheQueueIsBuilt) {
    Add("a.jpg");
    tarvik_test::write_file(dir / "a.tvk", {'o', 'l', 'd'});
    int shownDuring = -1;
    hook.during = [&](wxDialog* d) {
        if (!dynamic_cast<TVOverwriteDialog*>(d)) return;
        Notebook()->SetSelection(1);
        wxTheApp->Yield(true);
        shownDuring = Notebook()->GetSelection();
    };
    hook.answer = [](wxDialog*) { return int(wxID_NO); };
    Click(ID_COMPRESS);
    EXPECT_EQ(shownDuring, 0);
    EXPECT_EQ(Notebook()->GetSelection(), 0);
    Notebook()->SetSelection(1);  // idle again: the change goes through
    EXPECT_EQ(Notebook()->GetSelection(), 1);
}

TEST_F(RunTest, TheRunningPagesGaugeMoves) {
    wxString tvk = MakeFile(dir, "x.tvk", "JS", 100);
    ASSERT_TRUE(frame->AddTvkEntry(tvk));
    Notebook()->SetSelection(1);
    auto* gauge = static_cast<wxGauge*>(Control(ID_DECOMPRESSION_GAUGE));
    auto* other = static_cast<wxGauge*>(Control(ID_COMPRESSION_GAUGE));
    Click(ID_DECOMPRESS);
    EXPECT_EQ(gauge->GetValue(), 0);
    ASSERT_TRUE(WaitForRun());
    EXPECT_EQ(gauge->GetValue(), 1000);
    EXPECT_EQ(other->GetValue(), 0);
    EXPECT_EQ(Column(false, 2).at(0).rfind("Error (", 0), 0u);
}

TEST_F(RunTest, ClosingDuringARunEndsTheRunFirst) {
    for (int i = 0; i < 40; ++i) Add("g" + std::to_string(i) + ".jpg", 20000);
    Click(ID_COMPRESS);
    ASSERT_TRUE(frame->IsRunActive());
    frame->ProcessCommand(wxID_EXIT);
    // Out of sight at once; destroyed once the jobs in progress have ended.
    EXPECT_FALSE(frame->IsShown());
    ASSERT_TRUE(PumpUntil([&] { return FrameGone(); }, 60000));
    for (const auto& e : fs::directory_iterator(dir.path())) {
        EXPECT_NE(e.path().extension(), ".tvk") << e.path();  // every job failed; nothing is left half-written
    }
    // No summary box after a close.
    EXPECT_EQ(Summaries(), 0);
}

// The status bar follows a run over real files: "n of N files, MB/s, time
// left" while it goes on, "Please wait..." from an abort on, empty at the
// end; the summary and, with the window in the background, a desktop
// notification tell how far the aborted run got.
TEST_F(RunTest, StatusBarFollowsTheRunAndAnAbortSaysHowFarItGot) {
    // Noise converts slowly; many more files than workers keep the run
    // going past the first second, from which on the time left shows.
    const wxString source = MakeJpeg(dir, "noise.jpg", 2400, 1600, true);
    const unsigned jobs = wxThread::GetCPUCount() * 6 + 8;
    for (unsigned i = 0; i < jobs; ++i) {
        const fs::path link = dir / ("n" + std::to_string(i) + ".jpg");
        // A link where the system allows one (Windows may not), else a copy.
        std::error_code linked;
        fs::create_symlink(fs::path(ToStd(source)), link, linked);
        if (linked) fs::create_hard_link(fs::path(ToStd(source)), link, linked);
        if (linked) fs::copy_file(fs::path(ToStd(source)), link);
        ASSERT_TRUE(frame->AddJpegEntry(wxString::FromUTF8(link.string())));
    }
    frame->SetNotificationDelay(0);
    wxStatusBar* bar = frame->GetStatusBar();
    Click(ID_COMPRESS);
    ASSERT_TRUE(frame->IsRunActive());
    EXPECT_EQ(ToStd(bar->GetStatusText(0)), "0 of " + std::to_string(jobs) + " files");
    const std::regex progress("[0-9]+ of " + std::to_string(jobs) + " files, [0-9]+\\.[0-9] MB/s, [0-9].* left");
    // The gauge and the count tell the same: n of N files is n/N of the gauge.
    auto* gauge = static_cast<wxGauge*>(Control(ID_COMPRESSION_GAUGE));
    int disagreements = 0, looks = 0;
    ASSERT_TRUE(PumpUntil(
        [&] {
            const std::string text = ToStd(bar->GetStatusText(0));
            const unsigned n = unsigned(std::strtoul(text.c_str(), nullptr, 10));
            ++looks;
            if (gauge->GetValue() != int(std::floor(1000.0 * n / jobs + 0.5))) ++disagreements;
            return std::regex_match(text, progress) && n >= 2;
        },
        60000))
        << ToStd(bar->GetStatusText(0)) << " (first row: " << Column(true, 2)[0] << ")";
    EXPECT_EQ(disagreements, 0) << "of " << looks;
    ASSERT_TRUE(frame->IsRunActive()) << "the run ended before the test could abort it";
    Click(ID_ABORT_COMPRESSION);
    EXPECT_EQ(ToStd(bar->GetStatusText(0)), "Please wait...");
    // Results that still come in leave the text alone.
    PumpUntil([&] { return !frame->IsRunActive() || ToStd(bar->GetStatusText(0)) != "Please wait..."; }, 60000);
    if (frame->IsRunActive()) {
        EXPECT_EQ(ToStd(bar->GetStatusText(0)), "Please wait...");
    }
    ASSERT_TRUE(WaitForRun(120000));
    EXPECT_EQ(ToStd(bar->GetStatusText(0)), "");

    int done = 0;
    for (const auto& s : Column(true, 2)) done += !s.empty();
    EXPECT_GT(done, 0);
    EXPECT_LT(done, int(jobs));
    EXPECT_EQ(frame->GetErrorCount(), 0) << Column(true, 2)[0];
    EXPECT_EQ(static_cast<wxGauge*>(Control(ID_COMPRESSION_GAUGE))->GetValue(),
              int(std::floor(1000.0 * done / jobs + 0.5)));
    ASSERT_TRUE(PumpUntil([&] { return hook.Count(wxT("message")) == 1; }));
    EXPECT_EQ(ToStd(hook.seen.back().title), "Processing aborted");
    EXPECT_EQ(ToStd(hook.seen.back().message), "Processing was aborted: " + std::to_string(done) + " of " +
                                                    std::to_string(jobs) + " files were done.");
    if (!frame->IsActive()) {
        EXPECT_EQ(ToStd(frame->GetLastNotification()), "Compression aborted: " + std::to_string(done) + " of " +
                                                            std::to_string(jobs) + " files done.");
    }
}

// A run does not scroll the list to each row that finishes.
TEST_F(RunTest, TheListStaysWhereItWasDuringARun) {
    for (int i = 0; i < 120; ++i) Add("s" + std::to_string(i) + ".jpg");
    List(true)->EnsureVisible(0);
    ASSERT_EQ(List(true)->GetTopItem(), 0);
    Click(ID_COMPRESS);
    ASSERT_TRUE(WaitForRun());
    PumpFor(50);
    EXPECT_EQ(List(true)->GetTopItem(), 0);
    EXPECT_EQ(frame->GetErrorCount(), 120);
}

#if defined(__linux__)
// A process allowed on two processors runs two workers, however many the
// machine has.
TEST_F(RunTest, WorkersFollowTheProcessorsTheProcessMayUse) {
    cpu_set_t allowed;
    ASSERT_EQ(sched_getaffinity(0, sizeof allowed, &allowed), 0);
    if (CPU_COUNT(&allowed) < 3) GTEST_SKIP() << "fewer than three processors";
    cpu_set_t two;
    CPU_ZERO(&two);
    for (int cpu = 0, taken = 0; cpu < CPU_SETSIZE && taken < 2; ++cpu) {
        if (CPU_ISSET(cpu, &allowed)) {
            CPU_SET(cpu, &two);
            ++taken;
        }
    }
    for (int i = 0; i < 12; ++i) Add("w" + std::to_string(i) + ".jpg");
    ASSERT_EQ(sched_setaffinity(0, sizeof two, &two), 0);
    Click(ID_COMPRESS);
    const unsigned workers = frame->GetRunWorkerCount();
    sched_setaffinity(0, sizeof allowed, &allowed);
    ASSERT_TRUE(WaitForRun());
    EXPECT_EQ(workers, 2u);
}
#endif

}  // namespace
}  // namespace gui_test
