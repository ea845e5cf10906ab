// The module's log: quiet by default on hosts (warnings and errors only), more or less through
// VOK_LOG or vok_log_set_level, or a sink of the host's own, without rebuilding.
#include "platform/log.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "vok/dorn_v2.h"
#include "vok/vok_log.h"

namespace {

// Puts the level back to "unread", with VOK_LOG as given (nullptr: unset).
void fresh_level(const char* env) {
  if (env != nullptr) {
    setenv("VOK_LOG", env, 1);
  } else {
    unsetenv("VOK_LOG");
  }
  platform_log_reset_level();
}

class LogTest : public ::testing::Test {
 protected:
  void TearDown() override {
    vok_log_set_sink(nullptr, nullptr);
    fresh_level(nullptr);
  }
};

// What one init/end pair writes to standard error: two debug traces each on success, an
// error line on a refused property.
std::string stderr_of_calls() {
  testing::internal::CaptureStderr();
  dorn_v2_module module{};
  dorn_v2_property bad{0x1234, 0, {nullptr, 0, 0}};
  dorn_v2_property_list props{1, 0, &bad};
  dorn_v2_init(&module, &props);  // refused: "Received bad property id"
  return testing::internal::GetCapturedStderr();
}

TEST_F(LogTest, LevelNames) {
  const struct {
    const char* text;
    int level;
  } cases[] = {{"debug", 3}, {"DEBUG", 3}, {"info", 4}, {"warn", 5}, {"warning", 5}, {"error", 6},
               {"silent", 8}, {"none", 8},  {"0", 0},    {"6", 6},    {"9", -1},      {"", -1},
               {"verbose", -1}, {"33", -1}};
  for (const auto& c : cases) EXPECT_EQ(platform_log_level_from_text(c.text), c.level) << c.text;
}

TEST_F(LogTest, LevelFromEnvironmentAndCall) {
  const struct {
    const char* env;
    int set;  // -1: no call
    int level;
  } cases[] = {{nullptr, -1, VOK_LOG_WARN}, {"debug", -1, VOK_LOG_DEBUG}, {"silent", -1, VOK_LOG_SILENT},
               {"nonsense", -1, VOK_LOG_WARN}, {"debug", VOK_LOG_ERROR, VOK_LOG_ERROR}, {nullptr, 42, VOK_LOG_SILENT}};
  for (const auto& c : cases) {
    fresh_level(c.env);
    if (c.set >= 0) vok_log_set_level(c.set);
    EXPECT_EQ(vok_log_get_level(), c.level) << (c.env ? c.env : "(unset)") << " " << c.set;
  }
}

TEST_F(LogTest, DefaultOutputShowsErrorsOnly) {
  fresh_level(nullptr);
  const std::string quiet = stderr_of_calls();
  EXPECT_EQ(quiet, "E vok_dorn_wrapper: dorn_v2_init: Received bad property id\n");

  fresh_level("debug");
  const std::string all = stderr_of_calls();
  EXPECT_EQ(all, "D vok_dorn_wrapper: dorn_v2_init: Enter\n"
                 "E vok_dorn_wrapper: dorn_v2_init: Received bad property id\n");

  fresh_level("silent");
  EXPECT_EQ(stderr_of_calls(), "");
}

struct Received {
  std::vector<std::string> lines;
};

void host_sink(void* ctx, int prio, const char* tag, const char* message) {
  static_cast<Received*>(ctx)->lines.push_back(std::to_string(prio) + " " + tag + ": " + message);
}

TEST_F(LogTest, HostSinkReceivesWhatTheLevelLetsThrough) {
  Received got;
  vok_log_set_sink(host_sink, &got);
  vok_log_set_level(VOK_LOG_DEBUG);
  EXPECT_EQ(stderr_of_calls(), "");  // the sink replaces standard error
  EXPECT_EQ(got.lines, (std::vector<std::string>{"3 vok_dorn_wrapper: dorn_v2_init: Enter",
                                                 "6 vok_dorn_wrapper: dorn_v2_init: Received bad property id"}));
  got.lines.clear();
  vok_log_set_level(VOK_LOG_ERROR);
  stderr_of_calls();
  EXPECT_EQ(got.lines.size(), 1u);
}

}  // namespace
