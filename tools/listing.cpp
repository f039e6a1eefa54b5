// volume_prep_tool's commands that list an image: ls [-l] [-R] and tree.
#include <CLI/CLI.hpp>
#include <memory>
#include <vector>

#include <cerrno>
#include <cstdio>

#include "tools/commands.h"
#include "tools/tool_support.h"
#include "tools/tree_walk.h"

namespace {

// One listing line: kind and size, with -l also id and first data sector (a directory's
// table), then the name.
void print_entry(const Table_Entry& e, std::string_view shown_as, bool long_format)
{
    // The enumerator's own value is what %c prints, so Walk_Kind's values are part of the output
    // format.
    const char kind = static_cast<char>(kind_of(e));
    if (!long_format) {
        std::printf("%c %8llu %s\n", kind, static_cast<unsigned long long>(e.file_size),
                    shown_name(shown_as).c_str());
        return;
    }
    const quib_sector_offset first = e.data_pointer[0];
    const std::string sector = first == 0 ? "-" : std::to_string(first);
    std::printf("%c %8llu %6llu %10s %s\n", kind, static_cast<unsigned long long>(e.file_size),
                static_cast<unsigned long long>(e.file_id), sector.c_str(),
                shown_name(shown_as).c_str());
}

// Reports a directory the walk could not enter and remembers the failure.
class Reporting_Visitor : public Tree_Visitor {
public:
    void blocked(const Walk_Entry& directory, Walk_Problem why, std::string_view other) override
    {
        // A warning does not end the walk: the entry was already visited, its siblings still
        // follow, and only `status` carries the failure on to the exit status.
        tool_warn_at(directory.path, walk_problem_text(directory, why, other));
        status = 1;
    }
    int status = 0;
};

class Ls_Visitor : public Reporting_Visitor {
public:
    Ls_Visitor(bool recursive, bool long_format) : recursive_(recursive), long_(long_format) {}
    Walk_Step visit(const Walk_Entry& e) override
    {
        print_entry(e.entry, recursive_ ? e.path : e.name, long_);
        // `enter` is returned for files too, which does no harm because the walker enters an entry
        // only when its kind is directory. Skipping everything keeps a plain ls to one table.
        return recursive_ ? Walk_Step::enter : Walk_Step::skip;
    }

private:
    bool recursive_;
    bool long_;
};

// Draws each line from the `last` flags of the entry and its ancestors, so it needs a depth-first
// walk, where a directory's contents follow it directly. A table-by-table walk would leave another
// branch's flags in last_.
class Tree_Printer : public Reporting_Visitor {
public:
    Walk_Step visit(const Walk_Entry& e) override
    {
        // Depth is 1 for the start directory's entries, so depth - 1 is a valid index. Resizing
        // keeps the ancestors' flags and drops those of a deeper branch just left: going from
        // depth 3 back to 2 discards the third.
        last_.resize(e.depth);
        last_[e.depth - 1] = e.last;
        std::string line;
        // Covers the ancestors only. At depth 3 with flags true, false for the two ancestors, the
        // prefix is four blanks, then a bar, then the entry's own connector.
        for (uint32_t level = 0; level + 1 < e.depth; ++level)
            line += last_[level] ? "    " : "\u2502   ";
        line += e.last ? "\u2514\u2500\u2500 " : "\u251c\u2500\u2500 ";
        switch (e.kind) {
        case Walk_Kind::directory:
            // Counted before the walk tries to enter, so a blocked directory counts too; the start
            // directory, which is not visited, does not.
            ++directories;
            std::printf("%s%s/\n", line.c_str(), shown_name(e.name).c_str());
            return Walk_Step::enter;
        case Walk_Kind::file:
            ++files;
            break;
        case Walk_Kind::unknown:
            ++unknown;
            line += "[?] ";
            break;
        }
        std::printf("%s%s\n", line.c_str(), shown_name(e.name).c_str());
        return Walk_Step::skip;
    }
    uint64_t directories = 0, files = 0, unknown = 0;

private:
    std::vector<bool> last_; // per depth: the entry at that depth was the last of its table
};

// 0 when `p` names a directory (the root included); else 1 after printing the entry itself
// (a file or an entry of unknown kind), or after reporting why it cannot be listed.
int list_non_directory(const std::string& p, bool long_format, bool& listed)
{
    // A return of 0 has two meanings that `listed` tells apart: false for a directory still to be
    // walked, true once the single entry is printed.
    listed = false;
    quib_file f{};
    if (int rc = find_existing(p, f); rc != 0)
        return rc;
    if (f.entry_kind == ENTRY_DIRECTORY)
        return 0;
    // Carries just the fields print_entry reads; the name is passed separately. If print_entry
    // comes to read another field, it must be copied here too.
    Table_Entry e{};
    e.entry_kind = f.entry_kind;
    e.file_size = f.size;
    e.file_id = f.file_id;
    e.data_pointer[0] = f.data_pointer[0];
    print_entry(e, p, long_format);
    listed = true;
    return 0;
}

} // namespace

int command_ls(const std::string& image, const std::string& path, bool recursive, bool long_format)
{
    if (int rc = tool_open_and_load(image, Image_Access::read_only); rc != 0)
        return rc;
    const std::string p = image_path(path);
    bool listed = false;
    if (int rc = list_non_directory(p, long_format, listed); rc != 0 || listed)
        return rc;
    Ls_Visitor visitor(recursive, long_format);
    // With -R, a root holding directory a (with file c inside) and file b lists /a, /b, then /a/c:
    // each table is finished before its subdirectories. A nonzero rc means the start itself could
    // not be resolved; trouble further down arrives through visitor.status.
    if (int rc = walk_tree(p, Walk_Order::table_by_table, visitor); rc != 0)
        return tool_fail_at(p, tool_reason(rc));
    return visitor.status;
}

int command_tree(const std::string& image, const std::string& path, bool slot_order)
{
    if (int rc = tool_open_and_load(image, Image_Access::read_only); rc != 0)
        return rc;
    const std::string p = image_path(path);
    quib_file f{};
    if (int rc = find_existing(p, f); rc != 0)
        return rc;
    // Unlike ls, tree refuses a file, and does so before anything reaches stdout.
    if (f.entry_kind != ENTRY_DIRECTORY)
        return tool_fail_at(p, tool_reason(-ENOTDIR));
    Tree_Printer printer;
    std::printf("%s\n", shown_name(is_root(p) ? "/" : p).c_str());
    const Walk_Order order = slot_order ? Walk_Order::depth_first : Walk_Order::depth_first_by_name;
    if (int rc = walk_tree(p, order, printer); rc != 0)
        return tool_fail_at(p, tool_reason(rc));
    std::printf("\n%llu director%s, %llu file%s", static_cast<unsigned long long>(printer.directories),
                printer.directories == 1 ? "y" : "ies", static_cast<unsigned long long>(printer.files),
                printer.files == 1 ? "" : "s");
    if (printer.unknown != 0)
        std::printf(", %llu of unknown kind", static_cast<unsigned long long>(printer.unknown));
    std::printf("\n");
    return printer.status;
}

void add_listing_commands(CLI::App& app, int& status)
{
    struct Args {
        std::string image, path;
        bool recursive = false, long_format = false, slot_order = false;
    };
    // The options write into this object and the callbacks read it while the app parses, after
    // this function has returned. The callbacks' shared copies keep it alive; `status` is held by
    // reference, so the caller's variable must outlive the parse.
    auto args = std::make_shared<Args>();

    auto* ls = app.add_subcommand("ls", "List a directory of the image (default: the root)");
    ls->add_option("IMAGE", args->image, "Image file")->required();
    // Left out, PATH stays empty and image_path turns it into "/", the root.
    ls->add_option("PATH", args->path, "Directory or file inside the image");
    ls->add_flag("-R,--recursive", args->recursive, "List every directory below, with full paths");
    ls->add_flag("-l,--long", args->long_format,
                 "Long lines: kind (d, - or ? for an unknown kind), size, id, first data sector "
                 "(a directory's table), name");
    ls->footer("Names are printed escaped as ls -b does: control bytes, backslash and bytes that "
               "are not printable UTF-8 as C escapes or \\ooo octal.");
    ls->callback([args, &status] {
        status = command_ls(args->image, args->path, args->recursive, args->long_format);
    });

    auto* tree = app.add_subcommand("tree", "Show a directory of the image as a tree (default: the root)");
    tree->add_option("IMAGE", args->image, "Image file")->required();
    tree->add_option("PATH", args->path, "Directory inside the image");
    tree->add_flag("--slot-order", args->slot_order,
                   "Show each directory's entries in the order its table stores them, instead "
                   "of sorted by name (byte by byte, as tree(1) sorts in the C locale)");
    tree->callback([args, &status] {
        status = command_tree(args->image, args->path, args->slot_order);
    });
}
