// Hardware: zeroing the standing current of a stimulus group through the
// junction-potential registers.
#include <cmath>
#include <optional>

#include "src/auto_compensation/auto_compensation.h"

namespace DariduzUVO {

using autocomp::ChannelSettingsGuard;

void Hardware::autoOffset(double jp_delta, int stimulus_index) {
    if (model == PELMORA_HW_MODEL_OBRIVAN) return;
    if (!autocomp::present(registers.jp.get())) QDU_THROW(PELMORA_ERR_NOT_SUPPORTED);
    if (!std::isfinite(jp_delta)) QDU_THROW(PELMORA_ERR_VALUE_OUTSIDE_OF_RANGE);
    if (jp_delta == 0.0) jp_delta = 40.0;
    const std::vector<int> group = autocomp::channelGroup(*this, stimulus_index);

    // Claimed (or refused) before any setting changes; a failure anywhere, the
    // compensation runs included, leaves the group as it was. The frame ends
    // before the compensation runs, which claim the stimulus themselves.
    std::optional<autocomp::ProcedureFrame> frame(std::in_place, *this, stimulus_index, "autoOffset");
    ChannelSettingsGuard outer(*this, group);
    try {
        frame->program(0.0, {{0.0, 0.03}, {0.0, 0.04}, {0.0, 0.03}});
        const std::uint64_t count = getStimulusSampleCount(stimulus_index, frame->period);
        if (count == 0 || count > 0x7FFFFFFF) QDU_THROW(PELMORA_ERR_INTERNAL);
        const int n = static_cast<int>(count);

        const auto nchans = static_cast<std::size_t>(std::max(hw_props.nchans, 0));
        std::vector<std::vector<double>> A(nchans), B(nchans);
        for (int c : group) {
            A[std::size_t(c)].assign(std::size_t(n), 0.0);
            B[std::size_t(c)].assign(std::size_t(n), 0.0);
        }
        // The Salvine's JP enable is active low: 0 switches its correction on.
        const int jp_on = model == PELMORA_HW_MODEL_SALVINE ? 0 : 1;
        for (int c : group) {
            registers.jp_en->setValue(c, jp_on);
            setJP(c, 0.0);
            registers.leak_en->setValue(c, 0);
            autocomp::setOffsetFactor(*this, c, 0.0);
        }
        autocomp::ProbeArgs args;
        args.window = n;
        args.capture_name = "auto_offset_A.qrf";
        autocomp::autoCompensateAcquire(*this, stimulus_index, args, autocomp::ProbeTarget(A));
        for (int c : group) setJP(c, jp_delta);
        args.capture_name = "auto_offset_B.qrf";
        autocomp::autoCompensateAcquire(*this, stimulus_index, args, autocomp::ProbeTarget(B));

        // Every crossing is found before any is written; equal means have none.
        std::vector<double> jp;
        for (int c : group) {
            const double a = autocomp::windowed_average(A[std::size_t(c)], n);
            const double b = autocomp::windowed_average(B[std::size_t(c)], n);
            const double value = a / (a - b) * jp_delta;
            if (!std::isfinite(value)) QDU_THROW(PELMORA_ERR_INTERNAL);
            autocomp::checkJPInRange(*this, value);
            jp.push_back(value);
        }
        for (std::size_t i = 0; i < group.size(); ++i) setJP(group[i], jp[i]);
        outer.restore(ChannelSettingsGuard::LEAK_ENABLE);
        frame->finish();
        frame.reset();

        for (int run = 0; run < 3; ++run)
            autoCompensate(0.0, 0.1, jp_delta * 0.001, 0.1, false, false, false, false, false, false, false, false, 0.0,
                           1, stimulus_index);
    } catch (...) {
        QDU_RETHROW();
    }
    outer.dismiss();
}

}  // namespace DariduzUVO
