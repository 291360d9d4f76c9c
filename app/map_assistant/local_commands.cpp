/*
 * Turns a JSON request for a Linux diagnostic into a process run and returns its exit code and
 * decoded output as JSON. A request is parsed into its fields, routed by environment, matched
 * against a fixed catalogue of exact command lines and rebuilt as a PreparedCommand, which is then
 * run without a shell. Requests that name a WSL distribution go through the same checks but end in
 * an error at the run step. A failure at any of these steps returns early, so a process starts
 * only after the catalogue has accepted the program and its arguments.
 */
#include "app/map_assistant/local_commands.hpp"

#include <array>

#include "app/mcp/connections.hpp"
#include "core/base/environment.hpp"
#include "core/base/utf8.hpp"
#include "core/json/decode.hpp"
#include "core/json/reader.hpp"
#include "core/json/writer.hpp"
#include "platform/wsl/distributions.hpp"

namespace mirrowlane::app::terminal {
namespace {

// The position found here is cast straight to CommandEnvironment, so the order must follow that
// enum, and the spellings must match the enum list in the tool's schema.
constexpr std::array<std::string_view, 2> kEnvironments = {"host", "wsl"};

struct RequestFields {
    using Record = Request;
    static constexpr std::string_view expecting = "struct Request";
    static constexpr std::string_view length_expecting = "struct Request with 4 elements";
    // The order here fixes the case numbers in read: moving an entry without moving its case would
    // store a value in the wrong member.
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

// Spelled out as ASCII ranges so that the answer does not depend on the process locale, as
// std::isalnum would.
bool ascii_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

// 1 to 64 ASCII letters, digits, "-" and "_", the first a letter or digit.
bool is_process_name(std::string_view name) {
    // The first character may not be "-", so pgrep cannot take the name for an option. The
    // characters allowed after it have no special meaning in a pgrep pattern, so the name matches
    // literally.
    if (name.empty() || name.size() > 64 || !ascii_alnum(name.front())) return false;
    for (char c : name)
        if (!ascii_alnum(c) && c != '-' && c != '_') return false;
    return true;
}

bool args_are(const std::vector<std::string>& args, std::initializer_list<std::string_view> expected) {
    // The four-iterator form also compares lengths, so a missing or extra argument is a mismatch
    // and neither range is read past its end.
    return std::equal(args.begin(), args.end(), expected.begin(), expected.end());
}

// Catalogued programs start through env with the C locale, so their output reads the same on
// every machine.
constexpr std::string_view kEnv = "/usr/bin/env";
constexpr std::string_view kCLocale = "LC_ALL=C";

// Where pactl and wpctl find the user's sound server.
constexpr std::array<const char*, 3> kSoundServerVariables = {"XDG_RUNTIME_DIR", "PULSE_SERVER", "PIPEWIRE_REMOTE"};

// Appends UTF-16LE bytes to out as UTF-8. An odd last byte is dropped by the division, and a
// surrogate without its partner becomes U+FFFD, so damaged input still yields text.
void append_utf16le(std::string& out, std::string_view bytes) {
    const std::size_t units = bytes.size() / 2;
    auto unit = [&](std::size_t i) {
        // The low byte comes first: 3D D8 gives 0xD83D. The casts to unsigned char stop bytes
        // above 0x7F from being sign-extended and spoiling the other half.
        return static_cast<char16_t>(static_cast<unsigned char>(bytes[2 * i]) |
                                     (static_cast<unsigned char>(bytes[2 * i + 1]) << 8));
    };
    for (std::size_t i = 0; i < units; ++i) {
        const char16_t u = unit(i);
        // The check on i + 1 comes before the next unit is read, so a high surrogate at the very
        // end falls through to the replacement branch.
        if (u >= 0xD800 && u <= 0xDBFF && i + 1 < units && unit(i + 1) >= 0xDC00 && unit(i + 1) <= 0xDFFF) {
            // Each half of a pair carries ten bits. For D83D DE00 this is 0x10000 + (0x3D << 10) +
            // 0x200 = 0x1F600.
            append_utf8(out, 0x10000 + ((static_cast<char32_t>(u) - 0xD800) << 10) + (unit(i + 1) - 0xDC00));
            // The low half has been used up here; without this step it would be visited again and
            // add a U+FFFD.
            ++i;
        } else if (u >= 0xD800 && u <= 0xDFFF) {
            append_utf8(out, 0xFFFD);
        } else {
            append_utf8(out, u);
        }
    }
}

}  // namespace

// Describes the tool to the model. All four keys are required, so a host request passes
// distribution as an explicit null. The commands listed in the description have to be kept in step
// with linux_diagnostics_catalog, which decides what is accepted.
json::Value local_command_tool() {
    return json::Value{
        {"type", "function"},
        {"name", "run_local_command"},
        {"strict", true},
        {"description",
         "Execute one approved read-only local diagnostic program and return its exit code, stdout and stderr. Pass "
         "the program name and separate arguments, never shell syntax. "
         "This host is a Linux machine: for host, with a null distribution, use the Linux commands, which run "
         "directly here with the C locale. WSL exists only on Windows, so no distribution is running here."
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

// Returns the absolute path for an accepted command line, or an error. The view points at string
// literals, so it stays valid after the call.
Result<std::string_view> linux_diagnostics_catalog(std::string_view program, const std::vector<std::string>& args) {
    // Arguments are compared whole and in order: "df -h /" passes, while "df / -h" and a bare "df"
    // do not. Only the process name given to pgrep is free, within the limits of is_process_name.
    const bool matched =
        (program == "uname" && (args.empty() || args_are(args, {"-srm"}))) || (program == "uptime" && args.empty()) ||
        (program == "free" && args_are(args, {"-m"})) || (program == "df" && args_are(args, {"-h", "/"})) ||
        (program == "getconf" && args_are(args, {"_NPROCESSORS_ONLN"})) ||
        (program == "pgrep" && args.size() == 2 && args[0] == "-x" && is_process_name(args[1])) ||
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
    // A program added to the condition above also needs a path in this table; without one it drops
    // to the error below.
    for (const auto& [name, path] : kPaths)
        if (name == program) return path;
    return Error(std::string(kOutsideLinuxCatalog));
}

Result<PreparedCommand> host_command(std::string_view program, const std::vector<std::string>& args) {
    const std::string_view path = TRY(linux_diagnostics_catalog(program, args));
    PreparedCommand command;
    command.program = kEnv;
    // env reads assignments before the program, so the locale must come first. A request for free
    // with -m becomes /usr/bin/env LC_ALL=C /usr/bin/free -m.
    command.arguments = {std::string(kCLocale), std::string(path)};
    command.arguments.insert(command.arguments.end(), args.begin(), args.end());
    command.execution = ExecutionKind::linux;
    return command;
}

Result<PreparedCommand> wsl_command(std::string_view distribution, std::string_view program,
                                    const std::vector<std::string>& args) {
    // The name is checked before it becomes an argument, and before the catalogue, so a bad name
    // is the error reported even when the program would be refused too.
    if (!platform::is_distribution_name(distribution)) return Error(std::string(kDistributionName));
    const std::string_view path = TRY(linux_diagnostics_catalog(program, args));
    PreparedCommand command;
    // Everything after --exec is the command for the distribution, so the options for WSL itself
    // have to stand before it.
    command.arguments = {"--distribution",  std::string(distribution), "--exec",
                         std::string(kEnv), std::string(kCLocale),     std::string(path)};
    command.arguments.insert(command.arguments.end(), args.begin(), args.end());
    command.execution = ExecutionKind::wsl;
    command.distribution = std::string(distribution);
    return command;
}

// Accepts two combinations: host with a null distribution, and wsl with a named one. A host
// request with a name, or a wsl request without one, gets the kHostOrWsl error instead of having
// the odd field ignored.
Result<PreparedCommand> parse_local_command(std::string_view arguments) {
    auto read =
        json::read_whole_text(arguments, [](json::TextReader& r) { return json::read_record<RequestFields>(r); });
    if (!read) return std::move(read).error().context(std::string(kInvalidCommandArguments));
    const Request& request = *read;
    if (request.environment == CommandEnvironment::host && !request.distribution)
        return host_command(request.program, request.args);
    if (request.environment == CommandEnvironment::wsl && request.distribution)
        return wsl_command(*request.distribution, request.program, request.args);
    return Error(std::string(kHostOrWsl));
}

std::string decode_console_output(std::string_view bytes, bool) {
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(bytes[i]); };
    const std::size_t n = bytes.size();
    // Three signs select UTF-16LE: the FF FE mark, a zero second byte as in 61 00 for "a", or a
    // closing 0D 00 0A 00. The last one catches unmarked text whose first character is not ASCII.
    // The length tests come first to keep the indexing in range.
    if (n >= 2 && ((byte(0) == 0xFF && byte(1) == 0xFE) || byte(1) == 0x00 ||
                   (n >= 4 && byte(n - 4) == 0x0D && byte(n - 3) == 0 && byte(n - 2) == 0x0A && byte(n - 1) == 0))) {
        std::string_view units = bytes;
        // The mark is removed only when present; otherwise it would be decoded as a U+FEFF at the
        // start of the text.
        if (byte(0) == 0xFF && byte(1) == 0xFE) units.remove_prefix(2);
        std::string out;
        append_utf16le(out, units);
        return out;
    }
    if (n >= 3 && byte(0) == 0xEF && byte(1) == 0xBB && byte(2) == 0xBF) return decode_utf8_lossy(bytes.substr(3));
    return decode_utf8_lossy(bytes);
}

// Builds NAME=value entries from this process's own environment, limited to the two lists.
// Variables that are not set are left out instead of being passed as empty.
std::vector<std::string> diagnostic_environment() {
    std::vector<std::string> out;
    const auto keep = [&](const char* name) {
        if (auto value = env_value(name)) out.push_back(std::string(name) + "=" + *value);
    };
    for (const char* name : mcp_servers::kChildEnvAllowlist) keep(name);
    for (const char* name : kSoundServerVariables) keep(name);
    return out;
}

Result<platform::CommandOutput> run_in_wsl(const PreparedCommand& command, const platform::RunLimits& limits,
                                           std::stop_token stop) {
    // A distribution is set only by wsl_command, so those requests stop here, and what runs below
    // is a host command.
    if (command.distribution) return Error(std::string(kDistributionNotRunning));
    platform::RunLimits run = limits;
    // An environment supplied through the limits is kept as it is; the default list is not merged
    // into it. The change is made on a copy, since limits belongs to the caller.
    if (!run.environment) run.environment = diagnostic_environment();
    return platform::run_diagnostic_process(command.program, command.arguments, run, std::move(stop));
}

// Describes how a command runs as a small JSON object, such as {"kind":"linux"}. The kind is
// looked up by enum value, so kKinds must follow the order of ExecutionKind.
std::string execution_text(const PreparedCommand& command) {
    static constexpr std::array<std::string_view, 6> kKinds = {"windows", "cmd",   "powershell",
                                                               "wsl",     "linux", "android"};
    std::string out;
    json::Writer writer(out);
    writer.begin_object();
    writer.key("kind");
    writer.string(kKinds[static_cast<std::size_t>(command.execution)]);
    if (command.execution == ExecutionKind::wsl && command.distribution) {
        writer.key("distribution");
        writer.string(*command.distribution);
    }
    writer.end_object();
    return out;
}

// A program that ran and returned a nonzero code is still a successful Result, with the code in
// exitCode. An error means that the request was refused or the run itself failed.
Result<json::Value> run_local_command(std::string_view arguments, const platform::RunLimits& limits,
                                      std::stop_token stop) {
    const PreparedCommand command = TRY(parse_local_command(arguments));
    const platform::CommandOutput output = TRY(run_in_wsl(command, limits, std::move(stop)));
    return json::Value{{"exitCode", output.exitCode},
                       {"stderr", decode_console_output(output.stderrBytes, command.consoleCodePage)},
                       {"stdout", decode_console_output(output.stdoutBytes, command.consoleCodePage)}};
}

}  // namespace mirrowlane::app::terminal
