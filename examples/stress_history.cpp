// stress_history: read a time,strain CSV history, write time,strain,stress.
//
// The library is bound at run time by name, as a user's own program would:
// from $LINEAR_VISCOELASTIC_MODEL_LIBRARY if set, else the loader finds
// linear_viscoelastic_model.so through this program's run path (beside it in
// the build tree, ../lib once installed) or the usual search.

#include <dlfcn.h>
#include <sys/types.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace {

// Turns a strain history into a stress history on the command line: main parses the options, reads
// the whole input into memory, loads the library, calls it once and prints the rows. Bad options
// or input are therefore reported before the library is touched. Errors end the process through
// fail, with one of the two statuses defined here, so later stages can rely on what earlier ones
// checked.
constexpr int exit_bad_input = 2;
constexpr int exit_failure = 1;

const char usage[] =
    "usage: stress_history --viscosity ETA --modulus E [FILE]\n"
    "\n"
    "Stress history of a Maxwell element (spring E in series with dashpot ETA,\n"
    "relaxation time ETA/E) driven by the strain history in FILE, integrated\n"
    "with the trapezoidal rule from an unstressed start.\n"
    "\n"
    "FILE holds 'time,strain' rows, optionally after one header line; with no\n"
    "FILE, or '-', standard input is read.  Output is 'time,strain,stress' CSV\n"
    "on standard output, every number with 17 significant digits.  ETA and E\n"
    "are rounded to single precision, as the library takes them.\n"
    "\n"
    "The library is $LINEAR_VISCOELASTIC_MODEL_LIBRARY if set, else\n"
    "linear_viscoelastic_model.so found by the dynamic loader.\n"
    "\n"
    "Exit status: 0 on success, 2 on bad options or input, 1 on other failures.\n";

// The format may hold up to three %s and no other conversion; strings it does not use are ignored
// by fprintf. Since this never returns, callers can use the value they have just checked without
// an else branch.
[[noreturn]] void fail(int status, const char *fmt, const std::string &a = {},
                       const std::string &b = {}, const std::string &c = {})
{
    std::fputs("stress_history: ", stderr);
    std::fprintf(stderr, fmt, a.c_str(), b.c_str(), c.c_str());
    std::fputc('\n', stderr);
    std::exit(status);
}

std::string_view trim(std::string_view s)
{
    // Carriage return is in the set, so files with CRLF line ends parse like the others. The
    // result is a view into the caller's text and lives no longer than it.
    const char *space = " \t\r\n";
    const auto first = s.find_first_not_of(space);
    if (first == std::string_view::npos)
        return {};
    return s.substr(first, s.find_last_not_of(space) - first + 1);
}

// A whole field as a double, in the C locale's syntax (decimal point, and
// "inf" and "nan" as strtod spells them), or nothing.
std::optional<double> parse_number(std::string_view field)
{
    field = trim(field);
    // std::from_chars accepts a leading minus but not a plus, so the plus is dropped first.
    if (!field.empty() && field.front() == '+')
        field.remove_prefix(1);
    double value;
    // The end pointer shows whether the whole field was used: for "0x10" the parse stops at the x
    // with value 0, and the field is refused.
    const auto [end, ec] = std::from_chars(field.data(), field.data() + field.size(), value);
    // Out-of-range decimals are refused rather than turned into 0 or inf.
    if (field.empty() || ec != std::errc() || end != field.data() + field.size())
        return std::nullopt;
    return value;
}

float parse_constant(const char *option, const char *text)
{
    // A null text means the option was the last argument, with nothing after it.
    if (!text)
        fail(exit_bad_input, "%s needs a value\n%s", option, "Try 'stress_history --help'.");
    const auto value = parse_number(text);
    if (!value)
        fail(exit_bad_input, "%s: '%s' is not a number", option, text);
    // Only a finite value that overflows is refused: 1e39 becomes infinity and fails, while a
    // literal "inf" passes. Likewise 1e-50 fails because it becomes 0, while a typed 0 passes.
    const float narrow = static_cast<float>(*value);
    if (std::isfinite(*value) && !std::isfinite(narrow))
        fail(exit_bad_input, "%s: '%s' does not fit single precision", option, text);
    if (*value != 0 && narrow == 0)
        fail(exit_bad_input, "%s: '%s' rounds to 0 in single precision", option, text);
    return narrow;
}

// Parallel arrays: sample k is time[k] with strain[k], and the two are always appended together.
struct History {
    std::vector<double> time, strain;
};

// Where a message points: "FILE:LINE".
std::string at(const std::string &name, long line) { return name + ":" + std::to_string(line); }

History read_history(std::FILE *in, const std::string &name)
{
    // getline reuses one buffer, growing it as needed, so the views taken from a line hold only
    // until the next read; the error messages copy their fields into strings.
    History h;
    char *buffer = nullptr;
    std::size_t capacity = 0;
    long number = 0;
    for (ssize_t length; (length = getline(&buffer, &capacity, in)) >= 0;) {
        // Blank lines are counted too, so reported numbers match the file as an editor shows it.
        ++number;
        const std::string_view text = trim(std::string_view(buffer, static_cast<std::size_t>(length)));
        if (text.empty())
            continue;  // blank lines carry nothing
        // Columns are commas plus one: "1,2,3" has two commas and is reported as 3 columns. A
        // header must pass this check as well.
        const auto commas = std::count(text.begin(), text.end(), ',');
        if (commas != 1)
            fail(exit_bad_input, "%s: expected 2 columns (time,strain), found %s", at(name, number),
                 std::to_string(commas + 1));
        const auto comma = text.find(',');
        const std::string_view time_field = trim(text.substr(0, comma));
        const std::string_view strain_field = trim(text.substr(comma + 1));
        const auto t = parse_number(time_field);
        const auto eps = parse_number(strain_field);
        // A header is allowed as the first line: one with no number in it.
        if (!t && !eps && number == 1)
            continue;
        if (!t)
            fail(exit_bad_input, "%s: malformed or out-of-range number '%s' in column 1 (time)",
                 at(name, number), std::string(time_field));
        if (!eps)
            fail(exit_bad_input, "%s: malformed or out-of-range number '%s' in column 2 (strain)",
                 at(name, number), std::string(strain_field));
        // Checked before appending, so the count never exceeds what the library's int32_t
        // parameter holds and the cast in main cannot overflow.
        if (h.time.size() == static_cast<std::size_t>(std::numeric_limits<int32_t>::max()))
            fail(exit_bad_input, "%s: more than 2147483647 samples", at(name, number));
        h.time.push_back(*t);
        h.strain.push_back(*eps);
    }
    std::free(buffer);
    // getline returns -1 both at end of file and on error. Testing the stream before the empty
    // check keeps a failed read from being reported as missing data.
    if (std::ferror(in))
        fail(exit_failure, "%s: read error: %s", name, std::strerror(errno));
    if (h.time.empty())
        fail(exit_bad_input, "%s: no data: the file is empty or holds only a header", name);
    return h;
}

using model_fn = double *(*)(const double *, const double *, int32_t, float, float);

model_fn bind_library()
{
    const char *env = std::getenv("LINEAR_VISCOELASTIC_MODEL_LIBRARY");
    // A variable that is set but empty counts as unset.
    const char *path = env && *env ? env : "linear_viscoelastic_model.so";
    // RTLD_NOW resolves the library's undefined functions here, so a missing one is reported as a
    // load failure instead of surfacing during the call.
    void *lib = dlopen(path, RTLD_NOW | RTLD_LOCAL);
    if (!lib)
        fail(exit_failure, "cannot load the library: %s", dlerror());
    // dlsym carries no type information, so model_fn must be kept in step with the declaration in
    // the header by hand.
    auto fn = reinterpret_cast<model_fn>(dlsym(lib, "linear_viscoelastic_model"));
    if (!fn)
        fail(exit_failure, "%s: %s", path, dlerror());
    return fn;  // the library stays loaded until exit
}

}  // namespace

int main(int argc, char **argv)
{
    // Empty optionals tell an option that was not given from one given as 0. If an option is
    // repeated, the last value wins.
    std::optional<float> viscosity, modulus;
    const char *file = nullptr;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        // Three outcomes: nullopt when the argument is not this option, a null pointer when its
        // value is missing, else the value's text. "--modulus 4" advances i past the 4;
        // "--modulus=4" points just after the equals sign.
        const auto value_of = [&](std::string_view option) -> std::optional<const char *> {
            if (arg == option)
                return i + 1 < argc ? argv[++i] : nullptr;
            if (arg.size() > option.size() && arg.substr(0, option.size()) == option &&
                arg[option.size()] == '=')
                return argv[i] + option.size() + 1;
            return std::nullopt;
        };
        if (arg == "--help" || arg == "-h") {
            std::fputs(usage, stdout);
            return 0;
        } else if (auto v = value_of("--viscosity")) {
            viscosity = parse_constant("--viscosity", *v);
        } else if (auto m = value_of("--modulus")) {
            modulus = parse_constant("--modulus", *m);
        } else if (arg.size() > 1 && arg[0] == '-' && arg != "--") {
            // A lone "-" has size 1 and falls through to be taken as the file name. Negative
            // option values do not get here, as value_of has already consumed them.
            fail(exit_bad_input, "unknown option '%s'\n%s", argv[i], "Try 'stress_history --help'.");
        } else if (file) {
            fail(exit_bad_input, "more than one input file ('%s' and '%s')", file, argv[i]);
        } else {
            file = arg == "--" && i + 1 < argc ? argv[++i] : argv[i];
        }
    }
    if (!viscosity)
        fail(exit_bad_input, "missing --viscosity ETA\n%s", "Try 'stress_history --help'.");
    if (!modulus)
        fail(exit_bad_input, "missing --modulus E\n%s", "Try 'stress_history --help'.");

    const bool from_stdin = !file || std::strcmp(file, "-") == 0;
    const std::string name = from_stdin ? "<stdin>" : file;
    std::FILE *in = from_stdin ? stdin : std::fopen(file, "r");
    if (!in)
        fail(exit_bad_input, "%s: cannot open: %s", name, std::strerror(errno));
    const History h = read_history(in, name);
    if (!from_stdin)
        std::fclose(in);

    const model_fn model = bind_library();
    const auto n = static_cast<int32_t>(h.time.size());
    double *stress;
    try {
        // The array comes from operator new[] in the library and belongs to this program, which
        // releases it with delete[] below.
        stress = model(h.strain.data(), h.time.data(), n, *viscosity, *modulus);
    } catch (const std::bad_alloc &) {
        fail(exit_failure, "out of memory for %s samples", std::to_string(n));
    }

    // Everything is parsed and computed before the first byte goes out.
    std::printf("time,strain,stress\n");
    // 17 significant digits are enough to recover each finite double exactly when the text is read
    // back.
    for (int32_t k = 0; k < n; ++k)
        std::printf("%.17g,%.17g,%.17g\n", h.time[k], h.strain[k], stress[k]);
    delete[] stress;
    // Output is buffered, so a full disk may show only at the flush; ferror also catches a write
    // that failed earlier.
    if (std::fflush(stdout) != 0 || std::ferror(stdout))
        fail(exit_failure, "error writing standard output: %s", std::strerror(errno));
    return 0;
}
