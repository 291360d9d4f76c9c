#include "app/map_assistant/local_commands.hpp"

#include <array>
#include <cstdlib>

#include "core/base/text.hpp"
#include "core/base/utf8.hpp"
#include "core/json/decode.hpp"
#include "core/json/reader.hpp"
#include "platform/wsl/distributions.hpp"

namespace mirrowlane::app::terminal {
namespace {

constexpr std::array<std::string_view, 2> kEnvironments = {"host", "wsl"};

struct RequestFields {
    using Record = Request;
    static constexpr std::string_view expecting = "struct Request";
    static constexpr std::string_view length_expecting = "struct Request with 4 elements";
    static constexpr std::array<json::Field, 4> fields = {
        {{"environment", true, false}, {"distribution", false, false}, {"program", true, false}, {"args", true, false}}};
    static constexpr bool refuse_unknown_keys = true;
    template <class In>
    static Result<void> read(Request& r, std::size_t field, In& in) {
        switch (field) {
        case 0:
            r.environment = static_cast<CommandEnvironment>(TRY(json::read_variant_index(in, kEnvironments)));
            break;
        case 1: r.distribution = TRY(json::read_nullable(in, [](auto& x) { return json::read_text(x); })); break;
        case 2: r.program = TRY(json::read_text(in)); break;
        default: r.args = TRY(json::read_sequence(in, [](auto& x) { return json::read_text(x); })); break;
        }
        return {};
    }
};

bool ascii_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

// 1 to 64 ASCII letters, digits, "-" and "_", the first a letter or digit.
bool is_image_name(std::string_view name) {
    if (name.empty() || name.size() > 64 || !ascii_alnum(name.front())) return false;
    for (char c : name)
        if (!ascii_alnum(c) && c != '-' && c != '_') return false;
    return true;
}

bool args_are(const std::vector<std::string>& args, std::initializer_list<std::string_view> expected) {
    return std::equal(args.begin(), args.end(), expected.begin(), expected.end());
}

constexpr std::string_view kPowerShellPrefix = "[Console]::OutputEncoding = [Text.UTF8Encoding]::new(); ";

void append_utf16le(std::string& out, std::string_view bytes) {
    const std::size_t units = bytes.size() / 2;
    auto unit = [&](std::size_t i) {
        return static_cast<char16_t>(static_cast<unsigned char>(bytes[2 * i]) |
                                     (static_cast<unsigned char>(bytes[2 * i + 1]) << 8));
    };
    for (std::size_t i = 0; i < units; ++i) {
        const char16_t u = unit(i);
        if (u >= 0xD800 && u <= 0xDBFF && i + 1 < units && unit(i + 1) >= 0xDC00 && unit(i + 1) <= 0xDFFF) {
            append_utf8(out, 0x10000 + ((static_cast<char32_t>(u) - 0xD800) << 10) + (unit(i + 1) - 0xDC00));
            ++i;
        } else if (u >= 0xD800 && u <= 0xDFFF) {
            append_utf8(out, 0xFFFD);
        } else {
            append_utf8(out, u);
        }
    }
}

// Equal ignoring ASCII letter case; other bytes must match exactly.
bool same_name(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

}  // namespace

json::Value local_command_tool() {
    return json::Value{
        {"type", "function"},
        {"name", "run_local_command"},
        {"strict", true},
        {"description",
         "Execute one approved read-only local diagnostic program and return its exit code, stdout and stderr. Pass "
         "the program name and separate arguments, never shell syntax. "
         "For host use cmd.exe ver, powershell.exe Get-Culture, powershell.exe Get-Date -Format o, tasklist.exe /FI "
         "\"IMAGENAME eq NAME.exe\" /FO CSV /NH, or wsl.exe --list --running --quiet. For wsl, supply the listed "
         "running distribution and use the Linux commands."
         " Linux commands: "
         "uname -srm; uptime; free -m; df -h /; getconf _NPROCESSORS_ONLN; pgrep -x NAME; pactl info, list short "
         "sinks|sources|sink-inputs, get-default-sink, get-sink-volume @DEFAULT_SINK@; wpctl get-volume "
         "@DEFAULT_AUDIO_SINK@."},
        {"parameters",
         {{"type", "object"},
          {"additionalProperties", false},
          {"required", {"environment", "distribution", "program", "args"}},
          {"properties",
           {{"environment", {{"type", "string"}, {"enum", {"host", "wsl"}}}},
            {"distribution",
             {{"type", {"string", "null"}}, {"description", "Exact running WSL distribution. Null on the host."}}},
            {"program", {{"type", "string"}}},
            {"args", {{"type", "array"}, {"items", {{"type", "string"}}}}}}}}}};
}

Result<std::filesystem::path> windows_system_dir() {
    const char* root = std::getenv("SystemRoot");
    if (!root) return Error("environment variable not found").context(std::string(kSystemDirUnavailable));
    return std::filesystem::path(root) / "System32";
}

Result<PreparedCommand> windows_diagnostics_catalog(std::string_view program, const std::vector<std::string>& args) {
    PreparedCommand command;
    std::string_view relative;
    if (program == "cmd.exe" && args_are(args, {"ver"})) {
        relative = "cmd.exe";
        command.arguments = {"/D", "/C", "ver"};
        command.execution = ExecutionKind::cmd;
        command.consoleCodePage = true;
    } else if (program == "powershell.exe" &&
               (args_are(args, {"Get-Culture"}) || args_are(args, {"Get-Date", "-Format", "o"}))) {
        relative = "WindowsPowerShell/v1.0/powershell.exe";
        const std::string call = args.size() == 1 ? "Microsoft.PowerShell.Utility\\Get-Culture"
                                                  : "Microsoft.PowerShell.Utility\\Get-Date -Format o";
        command.arguments = {"-NoProfile", "-NonInteractive", "-Command", std::string(kPowerShellPrefix) + call};
        command.execution = ExecutionKind::powershell;
    } else if (program == "tasklist.exe" && args.size() == 5 && args[0] == "/FI" && args[2] == "/FO" &&
               args[3] == "CSV" && args[4] == "/NH" && args[1].starts_with("IMAGENAME eq ") &&
               args[1].ends_with(".exe") && args[1].size() >= 18 &&
               is_image_name(std::string_view(args[1]).substr(13, args[1].size() - 17))) {
        relative = "tasklist.exe";
        command.arguments = args;
        command.consoleCodePage = true;
    } else if (program == "wsl.exe" && args_are(args, {"--list", "--running", "--quiet"})) {
        // This system keeps the list of running distributions itself.
        command.program = "wsl.exe";
        command.arguments = args;
        command.listsDistributions = true;
        return command;
    } else {
        return Error(std::string(kOutsideWindowsCatalog));
    }
    command.program = TRY(windows_system_dir()) / std::string(relative);
    return command;
}

Result<std::string_view> linux_diagnostics_catalog(std::string_view program, const std::vector<std::string>& args) {
    const bool matched =
        (program == "uname" && (args.empty() || args_are(args, {"-srm"}))) || (program == "uptime" && args.empty()) ||
        (program == "free" && args_are(args, {"-m"})) || (program == "df" && args_are(args, {"-h", "/"})) ||
        (program == "getconf" && args_are(args, {"_NPROCESSORS_ONLN"})) ||
        (program == "pgrep" && args.size() == 2 && args[0] == "-x" && is_image_name(args[1])) ||
        (program == "pactl" &&
         (args_are(args, {"info"}) || args_are(args, {"get-default-sink"}) ||
          args_are(args, {"get-sink-volume", "@DEFAULT_SINK@"}) || args_are(args, {"list", "short", "sinks"}) ||
          args_are(args, {"list", "short", "sources"}) || args_are(args, {"list", "short", "sink-inputs"}))) ||
        (program == "wpctl" && args_are(args, {"get-volume", "@DEFAULT_AUDIO_SINK@"}));
    if (!matched) return Error(std::string(kOutsideLinuxCatalog));
    static constexpr std::array<std::pair<std::string_view, std::string_view>, 8> kPaths = {{
        {"uname", "/usr/bin/uname"},
        {"uptime", "/usr/bin/uptime"},
        {"free", "/usr/bin/free"},
        {"df", "/usr/bin/df"},
        {"getconf", "/usr/bin/getconf"},
        {"pgrep", "/usr/bin/pgrep"},
        {"pactl", "/usr/bin/pactl"},
        {"wpctl", "/usr/bin/wpctl"},
    }};
    for (const auto& [name, path] : kPaths)
        if (name == program) return path;
    return Error(std::string(kOutsideLinuxCatalog));
}

Result<PreparedCommand> wsl_command(std::string_view distribution, std::string_view program,
                                    const std::vector<std::string>& args) {
    if (!platform::is_distribution_name(distribution)) return Error(std::string(kDistributionName));
    const std::string_view path = TRY(linux_diagnostics_catalog(program, args));
    // On this system the distribution is the machine itself: the program starts here, with the
    // C locale, as it would inside one.
    PreparedCommand command;
    command.program = platform::distribution_launcher();
    command.arguments = {platform::distribution_launcher_prefix(), std::string(path)};
    command.arguments.insert(command.arguments.end(), args.begin(), args.end());
    command.execution = ExecutionKind::wsl;
    command.distribution = std::string(distribution);
    return command;
}

Result<PreparedCommand> parse_local_command(std::string_view arguments) {
    auto read =
        json::read_whole_text(arguments, [](json::TextReader& r) { return json::read_record<RequestFields>(r); });
    if (!read) return std::move(read).error().context(std::string(kInvalidCommandArguments));
    const Request& request = *read;
    if (request.environment == CommandEnvironment::host && !request.distribution)
        return windows_diagnostics_catalog(request.program, request.args);
    if (request.environment == CommandEnvironment::wsl && request.distribution)
        return wsl_command(*request.distribution, request.program, request.args);
    return Error(std::string(kHostOrWsl));
}

std::string decode_console_output(std::string_view bytes, bool) {
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(bytes[i]); };
    const std::size_t n = bytes.size();
    if (n >= 2 && ((byte(0) == 0xFF && byte(1) == 0xFE) || byte(1) == 0x00 ||
                   (n >= 4 && byte(n - 4) == 0x0D && byte(n - 3) == 0 && byte(n - 2) == 0x0A && byte(n - 1) == 0))) {
        std::string_view units = bytes;
        if (byte(0) == 0xFF && byte(1) == 0xFE) units.remove_prefix(2);
        std::string out;
        append_utf16le(out, units);
        return out;
    }
    if (n >= 3 && byte(0) == 0xEF && byte(1) == 0xBB && byte(2) == 0xBF) return decode_utf8_lossy(bytes.substr(3));
    return decode_utf8_lossy(bytes);
}

Result<platform::CommandOutput> run_in_wsl(const PreparedCommand& command, const platform::RunLimits& limits,
                                           std::stop_token stop) {
    if (command.listsDistributions) return platform::CommandOutput{0, platform::running_distribution_list(), {}};
    if (!command.distribution)
        return platform::run_diagnostic_process(command.program, command.arguments, limits, stop);
    // Checked afresh before every command: it never starts a distribution that is not running.
    const std::string listing = decode_console_output(platform::running_distribution_list(), false);
    bool running = false;
    for (std::size_t at = 0; at <= listing.size();) {
        std::size_t end = listing.find('\n', at);
        if (end == std::string::npos) end = listing.size();
        const std::string_view line = trim_white_space(std::string_view(listing).substr(at, end - at));
        if (!line.empty() && same_name(line, *command.distribution)) running = true;
        at = end + 1;
    }
    if (!running) return Error(std::string(kDistributionNotRunning));
    return platform::run_diagnostic_process(command.program, command.arguments, limits, stop);
}

json::Value execution_json(const PreparedCommand& command) {
    static constexpr std::array<std::string_view, 6> kKinds = {"windows", "cmd",   "powershell",
                                                               "wsl",     "linux", "android"};
    json::Value out{{"kind", kKinds[static_cast<std::size_t>(command.execution)]}};
    if (command.distribution) out["distribution"] = *command.distribution;
    return out;
}

Result<json::Value> run_local_command(std::string_view arguments, const platform::RunLimits& limits,
                                      std::stop_token stop) {
    const PreparedCommand command = TRY(parse_local_command(arguments));
    const platform::CommandOutput output = TRY(run_in_wsl(command, limits, std::move(stop)));
    return json::Value{{"exitCode", output.exitCode},
                       {"stderr", decode_console_output(output.stderrBytes, command.consoleCodePage)},
                       {"stdout", decode_console_output(output.stdoutBytes, command.consoleCodePage)}};
}

}  // namespace mirrowlane::app::terminal
