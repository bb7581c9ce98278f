// Maxwell element, trapezoidal rule, one step per sampling interval.
//
// Every rounding below is part of the result, so the build pins
// -ffp-contract=off (no fused multiply-add) and -fno-builtin-pow (keep the
// pow() call; compilers otherwise turn pow(x, -1.0) into 1.0 / x).

#include "linear_viscoelastic_model.h"

#include <cfloat>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <new>

#if defined(__linux__)
#include <sys/mman.h>
#endif

#if defined(__FAST_MATH__)
#error "-ffast-math reorders and fuses operations whose rounding is part of the result"
#endif
#if !defined(FLT_EVAL_METHOD) || FLT_EVAL_METHOD != 0
#error "float and double must be evaluated in their own precision (FLT_EVAL_METHOD 0)"
#endif

namespace {

// The result array.  A negative count asks for SIZE_MAX bytes, a request no
// allocator can meet, so the call leaves with std::bad_alloc before any
// arithmetic, the same way with every compiler (new double[n] with n < 0
// throws std::bad_array_new_length without asking the allocator under some
// compilers and asks for SIZE_MAX under others).
double *allocate_stress(int32_t n)
{
    const std::size_t bytes = n < 0 ? SIZE_MAX : static_cast<std::size_t>(n) * sizeof(double);
    return static_cast<double *>(::operator new[](bytes));
}

// A large result is written once, front to back, right after allocation, so
// its first-touch page faults cost about as much as the arithmetic.  Asking
// for transparent huge pages over its whole-2-MiB part cuts their number by
// 512.  Only a hint: where it is refused or unknown, nothing changes.
void advise_huge_pages(double *p, std::size_t bytes)
{
#if defined(__linux__) && defined(MADV_HUGEPAGE)
    constexpr std::size_t huge = std::size_t(2) << 20;
    if (bytes < 2 * huge)
        return;
    const auto begin = (reinterpret_cast<std::uintptr_t>(p) + huge - 1) & ~(huge - 1);
    const auto end = (reinterpret_cast<std::uintptr_t>(p) + bytes) & ~(huge - 1);
    if (end > begin)
        (void)madvise(reinterpret_cast<void *>(begin), end - begin, MADV_HUGEPAGE);
#else
    (void)p;
    (void)bytes;
#endif
}

// What one interval contributes besides the strain: A = 1 - h and
// r = pow(1 + h, -1), with h = dt / (2 tau).
struct Step {
    double a, r;
};

// pow, not 1.0 / (1 + h): the two differ in the last bit for some
// arguments.  At dt = -2 tau exactly, 1 + h = +0.0 and r = +inf.
double reciprocal(double b) { return std::pow(b, -1.0); }

std::uint64_t bits_of(double x)
{
    std::uint64_t u;
    std::memcpy(&u, &x, sizeof u);
    return u;
}

// Within one call, A and r depend on dt alone, and sampled time grids repeat
// a few dozen interval lengths over millions of samples.  So does pow's
// argument: lengths a few ulps apart usually round to the same 1 + h.  Two
// memos make pow run once per distinct 1 + h instead of once per interval:
// StepMemo maps the bits of dt to its Step, and on a miss, RecipMemo maps the
// bits of 1 + h to its reciprocal.  Keys are bit patterns rather than ==,
// which would take -0.0 for +0.0 (yet pow(-0.0, -1) is -inf) and never find
// a NaN.  A hit returns exactly the bits a fresh computation would; both
// memos live on the stack of one call and nothing survives it.
//
// Fibonacci hashing: the top bits of key * 2^64 / golden ratio.  The keys of
// one grid differ in their low bits; the product spreads them.
template <unsigned log2_sets>
constexpr unsigned set_of(std::uint64_t key)
{
    return static_cast<unsigned>((key * 0x9E3779B97F4A7C15u) >> (64 - log2_sets));
}

// An empty slot holds a key that hashes to another set, so no lookup can
// match it: bits 0 (+0.0) everywhere but in the set that bits 0 hashes to,
// which gets bits 1 instead.  Only the keys are set up front.
template <unsigned log2_sets>
constexpr std::uint64_t empty_key(unsigned set)
{
    static_assert(set_of<log2_sets>(0) != set_of<log2_sets>(1), "empty keys must hash apart");
    return set == set_of<log2_sets>(0) ? 1 : 0;
}

// 1 + h -> pow(1 + h, -1), direct-mapped.
class RecipMemo {
public:
    RecipMemo()
    {
        for (unsigned i = 0; i < sets; ++i)
            key_[i] = empty_key<log2_sets>(i);
    }

    double get(double b)
    {
        const std::uint64_t key = bits_of(b);
        const unsigned i = set_of<log2_sets>(key);
        if (key != key_[i]) {
            key_[i] = key;
            r_[i] = reciprocal(b);
        }
        return r_[i];
    }

private:
    static constexpr unsigned log2_sets = 5, sets = 1u << log2_sets;
    std::uint64_t key_[sets];
    double r_[sets];  // read only where the key was stored
};

// dt -> Step, 32 sets of 2 ways.  A hit in either way costs no branch that
// depends on the data, so the ways need no order; a miss replaces them in
// turn.
class StepMemo {
public:
    explicit StepMemo(double two_tau) : two_tau_(two_tau)
    {
        for (unsigned i = 0; i < sets; ++i)
            key_[i][0] = key_[i][1] = empty_key<log2_sets>(i);
    }

    Step get(double dt)
    {
        const std::uint64_t key = bits_of(dt);
        const unsigned i = set_of<log2_sets>(key);
        const unsigned way = key != key_[i][0];
        if (__builtin_expect(key != key_[i][way], 0))
            return insert(i, key, dt);
        return step_[i][way];
    }

    std::uint32_t misses() const { return misses_; }

private:
    static constexpr unsigned log2_sets = 5, sets = 1u << log2_sets;

    Step insert(unsigned i, std::uint64_t key, double dt)
    {
        ++misses_;
        const unsigned way = next_[i];
        next_[i] = static_cast<std::uint8_t>(way ^ 1);
        key_[i][way] = key;
        const double h = dt / two_tau_;
        return step_[i][way] = {1.0 - h, recip_.get(1.0 + h)};
    }

    std::uint64_t key_[sets][2];
    Step step_[sets][2];            // read only where the key was stored
    std::uint8_t next_[sets] = {};  // the way the next miss replaces
    RecipMemo recip_;
    double two_tau_;
    std::uint32_t misses_ = 0;
};

// The recurrence over intervals k .. end-1 with every Step from the memos,
// until they miss more than `misses` times.  Returns the first interval not
// taken.
int32_t advance_memo(const double *strain, const double *time, double *stress, int32_t k,
                     int32_t end, double E, double &sigma, StepMemo &memo, std::uint32_t misses)
{
    const std::uint32_t give_up = memo.misses() + misses;
    for (; k < end && memo.misses() <= give_up; ++k) {
        const Step s = memo.get(time[k + 1] - time[k]);
        const double de = strain[k + 1] - strain[k];
        sigma = s.r * ((s.a * sigma) + (E * de));
        stress[k + 1] = sigma;
    }
    return k;
}

// The same steps with pow called for each.  The bracket is formed before the
// call, so that it alone, not sigma and A, has to be kept across it.
void advance_direct(const double *strain, const double *time, double *stress, int32_t k,
                    int32_t end, double E, double two_tau, double &sigma)
{
    for (; k < end; ++k) {
        const double h = (time[k + 1] - time[k]) / two_tau;
        const double de = strain[k + 1] - strain[k];
        const double bracket = ((1.0 - h) * sigma) + (E * de);
        sigma = reciprocal(1.0 + h) * bracket;
        stress[k + 1] = sigma;
    }
}

}  // namespace

extern "C" double *linear_viscoelastic_model(const double *strain, const double *time,
                                             int32_t n_samples, float viscosity, float modulus)
{
    double *stress = allocate_stress(n_samples);
    // Zero samples: the allocator's empty array, nothing read or written.
    if (n_samples == 0)
        return stress;
    advise_huge_pages(stress, static_cast<std::size_t>(n_samples) * sizeof(double));

    // tau is the binary32 quotient, widened exactly afterwards.  viscosity 0
    // gives tau = 0, so h = dt / 0 is +-inf or NaN and every later stress is
    // NaN; modulus 0 gives tau = inf, h = 0 and, with E = 0, zero stress.
    const float tau32 = viscosity / modulus;
    const double tau = static_cast<double>(tau32);
    const double two_tau = 2.0 * tau;
    const double E = static_cast<double>(modulus);

    double sigma = 0.0;  // +0.0: the unstressed start
    stress[0] = sigma;
    if (n_samples == 1)
        return stress;

    // Where every interval is new (an irregular grid), the memos only add
    // their lookups to the pow they cannot save.  So the intervals go in
    // blocks: once a quarter of a block's lookups have missed, the rest of it
    // and the next blocks go straight to pow, and the memos are tried again
    // after a wait that doubles while they keep failing.  Their entries stay
    // valid meanwhile.  Either way each step gets the same A and r, so the
    // choice never changes a bit.
    constexpr int32_t block = 64;
    constexpr std::uint32_t misses_allowed = block / 4;
    constexpr int32_t longest_wait = 64;
    StepMemo memo(two_tau);
    int32_t wait = 0, next_wait = 2;
    const int32_t steps = n_samples - 1;
    for (int32_t k = 0; k < steps;) {
        const int32_t end = steps - k > block ? k + block : steps;
        if (wait > 0) {
            --wait;
            advance_direct(strain, time, stress, k, end, E, two_tau, sigma);
            k = end;
            continue;
        }
        k = advance_memo(strain, time, stress, k, end, E, sigma, memo, misses_allowed);
        if (k < end) {
            wait = next_wait;
            next_wait = next_wait < longest_wait ? 2 * next_wait : longest_wait;
        } else {
            next_wait = 2;
        }
    }
    return stress;
}
