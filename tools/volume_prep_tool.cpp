// volume_prep_tool: makes, fills, checks and boots QUIB images from the command line.
#include <CLI/CLI.hpp>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "tools/commands.h"
#include "tools/tool_support.h"

namespace {

constexpr char PROGRAM[] = "volume_prep_tool";

// The subcommand the command line names, or nullptr: the first argument that is one.
const CLI::App* named_subcommand(const CLI::App& app, int argc, char** argv)
{
    for (int i = 1; i < argc; ++i)
        for (const CLI::App* sub : app.get_subcommands({}))
            if (sub->check_name(argv[i]))
                return sub;
    return nullptr;
}

// The first argument that is not an option, or empty.
std::string first_word(int argc, char** argv)
{
    for (int i = 1; i < argc; ++i)
        if (argv[i][0] != '-')
            return argv[i];
    return {};
}

// CLI11's own text for an error, made plain: a range check on a number names no 300-digit
// bound, unexpected arguments come in command-line order, and a missing or unknown command
// says which.
std::string usage_reason(const CLI::ParseError& e, const CLI::App* sub, int argc, char** argv)
{
    const std::string what = e.what();
    if (sub == nullptr) {
        const std::string word = first_word(argc, argv);
        return word.empty() ? "no command given" : "unknown command '" + word + "'";
    }
    // "OPTION: Value V not in range LOW to HIGH"
    const size_t value = what.find(": Value ");
    const size_t range = what.find(" not in range ");
    if (value != std::string::npos && range != std::string::npos && value < range) {
        const std::string option = what.substr(0, value);
        const std::string given = what.substr(value + 8, range - value - 8);
        const std::string bounds = what.substr(range + 14);
        if (bounds.rfind("0.000000 to ", 0) == 0 && bounds.size() > 40)
            return option + ": '" + given + "' is not a positive number";
        return option + ": '" + given + "' is out of range";
    }
    // "The following argument(s) was/were not expected: B A" lists them last first.
    const size_t expected = what.find("not expected: ");
    if (expected != std::string::npos) {
        std::string listed = what.substr(expected + 14), in_order;
        for (size_t end = listed.size(); end != std::string::npos && end > 0;) {
            const size_t space = listed.rfind(' ', end - 1);
            const size_t from = space == std::string::npos ? 0 : space + 1;
            in_order += (in_order.empty() ? "'" : " '") + listed.substr(from, end - from) + "'";
            end = space;
        }
        return "unexpected argument " + in_order;
    }
    return what;
}

} // namespace

int main(int argc, char** argv)
{
    CLI::App app{"volume_prep_tool: make, fill, check and boot QUIB disk images"};
    app.name(PROGRAM);
    app.require_subcommand(1);
    app.set_version_flag("--version", std::string(PROGRAM) + " " + QUIB_VERSION,
                         "Print the version and exit");
    app.footer("Exit status: 0 success, 1 failure (\"volume_prep_tool: PATH: reason\" on standard "
               "error), 2 a usage error; check: 0 clean, 1 all fixed (--repair), 4 problems found, "
               "8 operational error, 16 a usage error. A refused command changes no byte of the image.");

    // A damaged image that no command may write can still be read by the reading commands.
    quib_read_only_way = "Read its files with ls, get or tree";
    int status = 0;
    add_format_commands(app, status);
    add_listing_commands(app, status);
    add_copy_out_commands(app, status);
    add_editing_commands(app, status);
    add_copy_commands(app, status);
    add_check_commands(app, status);
    add_compact_commands(app, status);
    for (CLI::App* sub : app.get_subcommands({}))
        sub->add_flag_function(
            "-q,--quiet", [](int64_t) { tool_set_quiet(); },
            "Print nothing but errors: no progress meter and no report of what was done");

    try {
        app.parse(argc, argv);
    } catch (const CLI::Success& e) { // --help, COMMAND --help, --version
        return app.exit(e);
    } catch (const CLI::ParseError& e) {
        const CLI::App* sub = named_subcommand(app, argc, argv);
        std::fprintf(stderr, "%s: %s\n", PROGRAM, usage_reason(e, sub, argc, argv).c_str());
        const std::string help = sub ? sub->get_name() + " --help" : "--help";
        std::fprintf(stderr, "Try '%s %s'.\n", PROGRAM, help.c_str());
        return sub != nullptr && sub->get_name() == "check" ? 16 : 2;
    }
    // What was printed must have reached standard output (a full disk, say): a listing or
    // report cut short is a failure, never a success. A command that failed has said why.
    const CLI::App* sub = named_subcommand(app, argc, argv);
    const bool check = sub != nullptr && sub->get_name() == "check";
    const int operational_error = check ? 8 : 1;
    const int flushed = std::fflush(stdout) == 0 ? 0 : errno;
    if ((flushed != 0 || std::ferror(stdout)) && (check ? status != 8 : status == 0)) {
        std::fprintf(stderr, "%s: standard output: %s\n", PROGRAM,
                     flushed != 0 ? std::strerror(flushed) : "write error");
        return operational_error;
    }
    return status;
}
