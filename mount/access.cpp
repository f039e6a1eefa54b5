// The access options of a mount: the masks, default_permissions and its switch, and the
// modes they give.
#include "mount/access.h"

#include <charconv>
#include <vector>

namespace {

// The options of a list as written, escapes kept ("a\,b,c" gives "a\,b" and "c").
std::vector<std::string> raw_options(const std::string& list)
{
    // Starts with one empty option, so an empty list gives one empty item, which
    // quib_take_access_options drops.
    std::vector<std::string> options(1);
    for (size_t i = 0; i < list.size(); ++i) {
        if (list[i] == ',') {
            options.emplace_back();
            continue;
        }
        options.back() += list[i];
        // Takes the escaped character along with its backslash, so an escaped comma never reaches
        // the split above. A lone backslash at the end is kept as it is.
        if (list[i] == '\\' && i + 1 < list.size())
            options.back() += list[++i];
    }
    return options;
}

// An octal mask of at most 0777, as umask(1) takes it.
std::optional<mode_t> octal_mask(const std::string& text)
{
    unsigned value = 0;
    const char* end = text.data() + text.size();
    // Parsing stops at the first character that is no octal digit, so the whole text must be used
    // up: "778" stops at the 8 and is refused, while "022" gives 18.
    const auto [at, ec] = std::from_chars(text.data(), end, value, 8);
    if (text.empty() || ec != std::errc() || at != end || value > 0777)
        return std::nullopt;
    return static_cast<mode_t>(value);
}

} // namespace

std::string quib_take_access_options(const std::string& list, Access_Options& access,
                                     std::string& error)
{
    std::string rest;
    for (const std::string& raw : raw_options(list)) {
        // Matching uses the unescaped text, but what stays in the list is `raw`, since libfuse
        // removes the escapes itself.
        const std::string option = quib_option_unescaped(raw);
        const size_t equals = option.find('=');
        const std::string key = option.substr(0, equals);
        std::optional<mode_t>* mask = key == "umask"   ? &access.umask
                                      : key == "fmask" ? &access.fmask
                                      : key == "dmask" ? &access.dmask
                                                       : nullptr;
        if (mask) {
            // A bad value also clears a mask set earlier in the list. Only the first error is
            // kept, and the scan goes on, so the caller has to look at `error` rather than at the
            // masks.
            const std::string value = equals == std::string::npos ? "" : option.substr(equals + 1);
            *mask = octal_mask(value);
            if (!*mask && error.empty())
                error = "option '" + key + "' needs an octal mask of at most 0777, not '" +
                        value + "'";
            continue;
        }
        if (option == "default_permissions" || option == "no_default_permissions") {
            access.checks = option == "default_permissions";
            continue;
        }
        if (option == "allow_other")
            access.allow_other = true;
        else if (option == "allow_root")
            access.allow_root = true;
        else if (key == "uid" || key == "gid")
            access.owner_given = true;
        if (!raw.empty())
            rest += (rest.empty() ? "" : ",") + raw;
    }
    return rest;
}

bool quib_kernel_checks(const Access_Options& access)
{
    // The masks count by being given, not by their value: umask=0 turns the checks on too, unless
    // no_default_permissions was given.
    return access.checks.value_or(access.allow_other || access.allow_root || access.owner_given ||
                                  access.umask || access.fmask || access.dmask);
}

Reported_Modes quib_reported_modes(const Access_Options& access, mode_t process_umask)
{
    std::optional<mode_t> umask = access.umask;
    if (!umask && access.allow_other)
        umask = process_umask & 0777;
    Reported_Modes modes;
    // Tests whether a mask is present, so fmask=0 still wins over umask=. With umask=022 and
    // dmask=077, files report 0755 and directories 0700. With no mask at all, the defaults of
    // Reported_Modes stand.
    if (const std::optional<mode_t> f = access.fmask ? access.fmask : umask)
        modes.file = 0777 & ~*f;
    if (const std::optional<mode_t> d = access.dmask ? access.dmask : umask)
        modes.directory = 0777 & ~*d;
    return modes;
}

std::string quib_option_unescaped(std::string_view option)
{
    std::string out;
    for (size_t i = 0; i < option.size(); ++i) {
        // Steps over the backslash and takes the next character literally, so an escaped backslash
        // gives one backslash and does not escape what follows it.
        if (option[i] == '\\' && i + 1 < option.size())
            ++i;
        out += option[i];
    }
    return out;
}
