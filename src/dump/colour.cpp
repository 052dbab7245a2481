/*
 * Decides once per process whether output is coloured, from environment variables and, under WSL,
 * the kernel's version text. DecideColour takes both sources as parameters and tests them in a
 * fixed order, where the first match settles the answer. Its debug lines are gathered in the
 * decision rather than printed, and ColourIsOn writes them out and caches the result.
 */
#include "dump/colour.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <string>
#include <string_view>

#include "base/ascii.hpp"
#include "base/output.hpp"
#include "base/quote.hpp"
#include "base/unique_fd.hpp"

namespace dump {
namespace {

constexpr std::size_t kProcVersionLimit = 1024;

class Detection {
 public:
  // Only a reference to env is kept, so it must outlive this object.
  Detection(const base::EnvLookup& env, bool debug) : env_(env), debug_(debug) {}

  // The variable's value; empty when unset.
  std::string Get(const char* name) const { return env_(name).value_or(""); }

  // Records one step: the variable, its value and what it means for the decision.
  void Note(const char* name, std::string_view verdict) {
    if (!debug_) return;
    const std::optional<std::string> value = env_(name);
    std::string line = "COLOR_DEBUG: ";
    line.append(name);
    // Get treats unset and empty alike; the debug line tells them apart.
    if (!value) {
      line.append(" unset");
    } else {
      line.push_back('=');
      base::AppendQuoted(line, *value);
    }
    line.append(": ").append(verdict).push_back('\n');
    decision_.diagnostics.push_back(std::move(line));
  }

  void Say(std::string_view text) {
    if (debug_) decision_.diagnostics.push_back("COLOR_DEBUG: " + std::string(text) + "\n");
  }

  ColourDecision Finish(bool on) {
    decision_.on = on;
    Say(on ? "colour on" : "colour off");
    // Moves the decision out, diagnostics included, so this must be the last call.
    return std::move(decision_);
  }

 private:
  const base::EnvLookup& env_;
  bool debug_;
  ColourDecision decision_;
};

}  // namespace

// NO_COLOR is tested first and so beats everything below: with NO_COLOR=1 and TERM=xterm colour is
// off.
ColourDecision DecideColour(const base::EnvLookup& env, const ProcVersionReader& readProcVersion) {
  Detection detection(env, env("COLOR_DEBUG_MODE") == "on");

  if (!detection.Get("NO_COLOR").empty()) {
    detection.Note("NO_COLOR", "set, colour disabled");
    return detection.Finish(false);
  }
  detection.Note("NO_COLOR", "empty");

  // Only emptiness matters here, not the value: FORCE_COLOR=0 turns colour on too.
  for (const char* name : {"TERM", "COLORTERM", "FORCE_COLOR"}) {
    if (!detection.Get(name).empty()) {
      detection.Note(name, "non-empty, colour enabled");
      return detection.Finish(true);
    }
    detection.Note(name, "empty");
  }

  if (base::OneOf(detection.Get("TERM_PROGRAM"),
                  {"Apple_Terminal", "Terminus", "Hyper", "iTerm.app"})) {
    detection.Note("TERM_PROGRAM", "known terminal, colour enabled");
    return detection.Finish(true);
  }
  detection.Note("TERM_PROGRAM", "not a known terminal");

  if (detection.Get("TERMINAL_EMULATOR") == "JetBrains-JediTerm") {
    detection.Note("TERMINAL_EMULATOR", "known terminal, colour enabled");
    return detection.Finish(true);
  }
  detection.Note("TERMINAL_EMULATOR", "not a known terminal");

  if (detection.Get("WSL_DISTRO_NAME").empty()) {
    detection.Note("WSL_DISTRO_NAME", "empty, not WSL");
    return detection.Finish(false);
  }
  // The file is read only once WSL_DISTRO_NAME is found non-empty. The search is case-sensitive,
  // and an unreadable file gives an empty text and so no colour.
  const bool microsoft = readProcVersion().find("Microsoft") != std::string::npos;
  detection.Note("WSL_DISTRO_NAME", microsoft ? "non-empty and /proc/version mentions Microsoft"
                                              : "non-empty but /proc/version lacks Microsoft");
  return detection.Finish(microsoft);
}

// Returns at most limit bytes, and an empty string when the file cannot be opened. A read may
// deliver less than asked, so the loop goes on until the limit, the end of the file or an error;
// what was read before an error is kept.
std::string ReadFilePrefix(const char* path, std::size_t limit) {
  const base::UniqueFd fd(::open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!fd) return {};
  std::string prefix(limit, '\0');
  std::size_t filled = 0;
  while (filled < limit) {
    const ssize_t got = ::read(fd.Get(), prefix.data() + filled, limit - filled);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    filled += static_cast<std::size_t>(got);
  }
  prefix.resize(filled);
  return prefix;
}

// The static's initialiser runs once, even with several threads calling, so the debug lines reach
// standard output a single time and later changes to the environment have no effect.
bool ColourIsOn() {
  static const bool on = [] {
    ColourDecision decision = DecideColour(
        base::ProcessEnv(), [] { return ReadFilePrefix("/proc/version", kProcVersionLimit); });
    for (const std::string& line : decision.diagnostics) base::WriteAll(1, line);
    return decision.on;
  }();
  return on;
}

namespace {

// Takes the decision during static initialisation, before main runs and so before anything is
// printed or the terminal is cleared; base's start-up (output.cpp) has run before it.
[[maybe_unused]] const bool kDecidedAtStart = ColourIsOn();

}  // namespace

}  // namespace dump
