#pragma once
// Diagnostic log: one line per message on standard error with subsystem, category and level.
#include <string>
#include <string_view>

namespace orvo {

enum class LogLevel { info, error };

class Logger {
public:
    Logger(std::string_view subsystem, std::string_view category) : subsystem_(subsystem), category_(category) {}
    void info(std::string_view text) const { write("info", text); }
    void error(std::string_view text) const { write("error", text); }
    void log(LogLevel level, std::string_view text) const { write(level == LogLevel::error ? "error" : "info", text); }

    // Async-signal-safe: a fixed line straight to file descriptor 2.
    static void writeRaw(const char* line);

private:
    void write(std::string_view level, std::string_view text) const;
    std::string subsystem_;
    std::string category_;
};

inline constexpr std::string_view kLogSubsystem = "com.orvo.helper";

const Logger& recorderLog();  // category "ScreenRecorder"

}  // namespace orvo
