#include "main/error_report.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

namespace quarnel::cli {
namespace {

struct ReportCase {
  const char* name;
  Error error;
  std::string expected;
};

TEST(FormatReport, LaysOutMessageAndCauses) {
  const ReportCase cases[] = {
      {"no cause", Error("open quarnel.db read-only"), "Error: open quarnel.db read-only\n"},
      {"one cause", Error("load documents", Error("no such table: documents")),
       "Error: load documents\n\nCaused by:\n    no such table: documents\n"},
      {"three causes",
       Error("init embedder",
             Error("load model", Error("read model.onnx", Error("No such file or directory")))),
       "Error: init embedder\n"
       "\n"
       "Caused by:\n"
       "    0: load model\n"
       "    1: read model.onnx\n"
       "    2: No such file or directory\n"},
      {"multi-line single cause", Error("check database", Error("first line\nsecond line\n\nfourth")),
       "Error: check database\n\nCaused by:\n    first line\n    second line\n    \n    fourth\n"},
      {"multi-line numbered cause", Error("outer", Error("middle\nmore", Error("inner"))),
       "Error: outer\n\nCaused by:\n    0: middle\n       more\n    1: inner\n"},
      {"multi-line outer message", Error("first\nsecond", Error("cause")),
       "Error: first\nsecond\n\nCaused by:\n    cause\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_report(c.error), c.expected) << c.name;
}

TEST(FormatReport, RightAlignsTwoDigitCauseNumbers) {
  Error e("leaf");
  for (int i = 0; i < 11; ++i) e = Error("step", e);
  const std::string text = format_report(e);
  EXPECT_NE(text.find("\n    9: step\n   10: leaf\n"), std::string::npos) << text;
}

TEST(Report, WritesTheFormattedBlock) {
  std::FILE* f = std::tmpfile();
  ASSERT_NE(f, nullptr);
  const Error e("load documents", Error("disk I/O error"));
  report(f, e);
  std::rewind(f);
  std::string text;
  char buf[256];
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) text.append(buf, n);
  std::fclose(f);
  EXPECT_EQ(text, format_report(e));
}

}  // namespace
}  // namespace quarnel::cli
