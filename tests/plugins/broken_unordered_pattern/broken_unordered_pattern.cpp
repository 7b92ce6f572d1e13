// Broken on purpose: its index list is in descending order (the values follow it).
#include "frame/frame.h"

namespace {

constexpr auto inputs = frame::inputs("A", "B");
constexpr int a_in = inputs["A"];
constexpr int b_in = inputs["B"];

void residual(const eval_record* rec, void* out) {
    const double r = rec->inputs[b_in] - rec->inputs[a_in];
    static_cast<double*>(out)[0] = r;
}
void jacobian_values(const eval_record*, void* out) {
    static_cast<double*>(out)[0] = 1.0;
    static_cast<double*>(out)[1] = -1.0;
}
struct backwards {
    static constexpr int last = b_in;
    static void jacobian_pattern(const eval_record*, void* out) {
        auto* list = static_cast<std::int32_t*>(out);
        list[0] = b_in;
        list[1] = a_in;
        list[2] = INDEX_LIST_END;
    }
};
using broken = frame::component<inputs, frame::no_params,
                                frame::nonlinear<residual, backwards, jacobian_values>>;
}  // namespace

KOV_PLUGIN(broken)
