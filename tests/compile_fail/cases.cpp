// The frame refuses a malformed component at compile time. Without KOV_CASE this is a
// well-formed component, which compiles; each KOV_CASE breaks one rule.
#include "frame/frame.h"

namespace {

constexpr auto inputs = frame::inputs("A.T", "B.T", "Gm");
#ifndef KOV_CASE
constexpr auto row = inputs.row({{inputs["A.T"], 1.0}, {inputs["B.T"], -1.0}});
using component = frame::component<inputs, frame::no_params, frame::linear<row>>;
#elif KOV_CASE == 1  // a name that is not in the list
constexpr auto row = inputs.row({{inputs["C.T"], 1.0}});
using component = frame::component<inputs, frame::no_params, frame::linear<row>>;
#elif KOV_CASE == 2  // a coefficient given twice
constexpr auto row = inputs.row({{inputs["A.T"], 1.0}, {inputs["A.T"], -1.0}});
using component = frame::component<inputs, frame::no_params, frame::linear<row>>;
#elif KOV_CASE == 3  // a coefficient on time
constexpr auto row = inputs.row({{0, 1.0}, {inputs["B.T"], -1.0}});
using component = frame::component<inputs, frame::no_params, frame::linear<row>>;
#elif KOV_CASE == 4  // a pattern out of order
void LOR_CALL residual(const eval_record*, void*) {}
void LOR_CALL jacobian_values(const eval_record*, void*) {}
using component = frame::component<
    inputs, frame::no_params,
    frame::nonlinear<residual, frame::pattern<inputs["B.T"], inputs["A.T"]>, jacobian_values>>;
#elif KOV_CASE == 5  // a pattern past the inputs
void LOR_CALL residual(const eval_record*, void*) {}
void LOR_CALL jacobian_values(const eval_record*, void*) {}
using component =
    frame::component<inputs, frame::no_params,
                     frame::nonlinear<residual, frame::pattern<1, 4>, jacobian_values>>;
#endif

}  // namespace

KOV_PLUGIN(component)
