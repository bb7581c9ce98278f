// Candidate speed path, for bench_model only: one slot a set and one victim entry for
// the whole table, no budget.
// Same arithmetic, same bits; bench_model checks them against the library
// and measures it beside it on the same grids.

#include "linear_viscoelastic_model.h"
#include "../../src/kernel.h"
#include "../../src/step_table.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>

namespace {

using lvm::Step;
using lvm::step_of;

class StepTable {
public:
    explicit StepTable(double two_tau) : two_tau_(two_tau)
    {
        for (std::uint64_t &key : key_)
            key = 0;
        key_[0] = 1;
    }

    Step at(double dt)
    {
        const std::uint64_t key = lvm::bits_of(dt);
        const unsigned i = lvm::set_of(key);
        if (__builtin_expect(key_[i] == key, 1))
            return {a_[i], r_[i]};
        return victim_or_new(key, i, dt);
    }

private:
    __attribute__((noinline, cold)) Step victim_or_new(std::uint64_t key, unsigned i, double dt)
    {
        const Step s = victim_used_ && key == victim_key_ ? victim_ : step_of(dt, two_tau_);
        if (lvm::set_of(key_[i]) == i) {  // the slot held an entry: it becomes the victim
            victim_key_ = key_[i];
            victim_ = {a_[i], r_[i]};
            victim_used_ = true;
        }
        key_[i] = key;
        a_[i] = s.a;
        r_[i] = s.r;
        return s;
    }

    std::uint64_t key_[lvm::sets];
    double a_[lvm::sets], r_[lvm::sets];
    std::uint64_t victim_key_ = 0;
    bool victim_used_ = false;
    Step victim_{0.0, 0.0};
    double two_tau_;
};

}  // namespace

extern "C" double *linear_viscoelastic_model(const double *strain, const double *time,
                                             int32_t n_samples, float viscosity, float modulus)
{
    const lvm::Call call = lvm::begin_call(n_samples, viscosity, modulus);
    double *const stress = call.stress;
    if (n_samples == 0)
        return stress;
    double sigma = 0.0;
    stress[0] = sigma;
    StepTable table(call.two_tau);
    for (std::ptrdiff_t k = 1; k < n_samples; ++k) {
        const Step s = table.at(time[k] - time[k - 1]);
        sigma = s.r * ((s.a * sigma) + (call.E * (strain[k] - strain[k - 1])));
        stress[k] = sigma;
    }
    return stress;
}
