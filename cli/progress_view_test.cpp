/*
 * Feeds hand-made progress events to a ProgressView that writes to a temporary file, then compares
 * the exact bytes, control sequences included. The terminal flag is passed in, so both the drawing
 * and the plain-line behaviour can be tested without a real terminal. In each test the capture is
 * declared before the view, because the view's destructor may still write a clearing sequence and
 * needs the file open.
 */
#include "cli/progress_view.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

namespace zarn::cli {
namespace {

using progress::EventKind;
using progress::ProgressEvent;

ProgressEvent event(EventKind kind, std::string phase, std::string item, std::string status, int64_t done,
                    int64_t total, std::string message = {}) {
  ProgressEvent ev;
  ev.Kind = kind;
  ev.Phase = std::move(phase);
  ev.Item = std::move(item);
  ev.Status = std::move(status);
  ev.Bytes = done;
  ev.TotalBytes = total;
  // A total of 0 means unknown and gives 0 percent instead of a division by zero.
  ev.Percentage = total > 0 ? 100.0 * static_cast<double>(done) / static_cast<double>(total) : 0;
  ev.Message = std::move(message);
  return ev;
}

struct Captured {
  std::FILE* f = std::tmpfile();
  ~Captured() { std::fclose(f); }
  std::string Text() {
    std::fflush(f);
    // C requires a flush or a reposition between writing and reading one stream; the rewind also
    // makes the read start at the first byte.
    std::rewind(f);
    std::string out;
    char buf[4096];
    for (size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) out.append(buf, n);
    return out;
  }
};

TEST(ProgressView, BarsRedrawInPlaceAndClearWhenTheItemEnds) {
  Captured c;
  {
    ProgressView view(c.f, true, 80);
    view.ReportProgress(event(EventKind::Bytes, "download", "file.zip", "running", 0, 1000, "file.zip"));
    // Carries no message, so the bar keeps the text of the first event. It follows within the 100
    // ms redraw limit but is drawn anyway, because 1000 of 1000 bytes is complete.
    view.ReportProgress(event(EventKind::Bytes, "download", "file.zip", "running", 1000, 1000));
    // Any status other than "running" ends the item: the bar is erased and not redrawn.
    view.ReportProgress(event(EventKind::Bytes, "download", "file.zip", "success", 1000, 1000));
  }
  std::string out = c.Text();
  ASSERT_TRUE(out.starts_with("\r\x1b[K")) << out;
  EXPECT_NE(out.find("file.zip"), std::string::npos);
  EXPECT_NE(out.find("1000 B/1000 B"), std::string::npos) << out;
  EXPECT_TRUE(out.ends_with("\r\x1b[K")) << out;
  // Two draws and the final clear make three carriage returns here, and each must begin the full
  // clearing sequence.
  for (size_t p = out.find('\r'); p != std::string::npos; p = out.find('\r', p + 1)) {
    EXPECT_EQ(out.compare(p, 4, "\r\x1b[K"), 0) << "every drawn line starts by clearing";
  }
  EXPECT_EQ(out.find('\n'), std::string::npos) << "bars never scroll the terminal";
}

TEST(ProgressView, StepsShowPercentAndMessage) {
  Captured c;
  ProgressView view(c.f, true, 80);
  auto ev = event(EventKind::Step, "scan", "", "running", 0, 0, "Scanning the store");
  // Set by hand, as a total of 0 left it at 0. Of 20 cells, 40% fills 8 and leaves 12 blank.
  ev.Percentage = 40;
  view.ReportProgress(ev);
  view.Finish();
  std::string out = c.Text();
  EXPECT_NE(out.find("[########            ] 40% Scanning the store"), std::string::npos) << out;
}

TEST(ProgressView, LinesPrintEvenWithoutATerminalAndBarsDoNot) {
  Captured c;
  ProgressView view(c.f, false, 80);
  view.ReportProgress(event(EventKind::Bytes, "download", "f", "running", 1, 2, "f"));
  view.ReportProgress(event(EventKind::Line, "tool", "", "running", 0, 0, "Bootstrapping: downloading 7zr.exe..."));
  // This message already ends in a newline and must not gain a second; the one before has none and
  // is given one.
  view.ReportProgress(event(EventKind::Line, "tool", "", "success", 0, 0, "  Downloaded 7zr.exe\n"));
  EXPECT_EQ(c.Text(), "Bootstrapping: downloading 7zr.exe...\n  Downloaded 7zr.exe\n");
}

TEST(ProgressView, ALineClearsTheBarFirst) {
  Captured c;
  ProgressView view(c.f, true, 80);
  view.ReportProgress(event(EventKind::Files, "store", "", "running", 1, 3, "processing files"));
  view.ReportProgress(event(EventKind::Line, "tool", "", "running", 0, 0, "note"));
  std::string out = c.Text();
  EXPECT_NE(out.find("1/3 files"), std::string::npos) << out;
  // The clearing sequence directly before "note" shows that the bar was erased first, so no
  // remains of it trail the line.
  EXPECT_NE(out.find("\r\x1b[Knote\n"), std::string::npos) << out;
}

// Lines carry bucket text (descriptions, names): only the program's own
// colour marks reach a terminal; every other control shows as an escape.
TEST(ProgressView, LinesPassOnlyTheirOwnColoursToTheTerminal) {
  // Mixes the program's colour marks with a title change, a screen clear, a carriage return and
  // the UTF-8 form of control U+009B. The literal is split before "5m" because a hex escape would
  // otherwise take the 5 as another digit.
  const std::string line = "  \x1b[32m✓\x1b[0m ok \x1b]0;title\x07\x1b[2J\x1b[31mred\x1b[0m\r\xc2\x9b" "5m\n";
  // Marks are matched by their bytes, so the red one passes too; a pipe loses the marks but gets
  // the same visible escapes.
  for (bool terminal : {true, false}) {
    Captured c;
    {
      ProgressView view(c.f, terminal, 80);
      view.ReportProgress(event(EventKind::Line, "install", "", "running", 0, 0, line));
    }
    std::string out = c.Text();
    std::string want = terminal ? "  \x1b[32m✓\x1b[0m ok \\x1b]0;title\\x07\\x1b[2J\x1b[31mred\x1b[0m\\x0d\\u009b5m\n"
                                : "  ✓ ok \\x1b]0;title\\x07\\x1b[2Jred\\x0d\\u009b5m\n";
    EXPECT_NE(out.find(want), std::string::npos) << (terminal ? "terminal: " : "pipe: ") << out;
  }
}

}  // namespace
}  // namespace zarn::cli
