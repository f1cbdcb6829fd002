// The pieces of a component as tasks of the encoder on several threads
// (code_tasks_in_order in interval_streams.h runs them): which task codes
// which piece, or which of a piece's models, and the coders a task gives the
// piece's code. With the coefficient order chosen, each task depends only on
// values known before coding, so the tasks run side by side and the coder
// takes their intervals in task order.
//
// The piece code knows nothing of tasks: it asks whether its coders code a
// model (codes_model) and leaves out the context work of the models whose
// operations are left out.
#pragma once

#include <type_traits>

#include "codec/tvk/arithmetic_coder.h"

// The coder of one of a piece's models in a task: the sink of the models
// this task computes, none for the others (their operations are left out).
// A lead's coder also marks, after each nonzero bit length, that the bits and
// sign of that value (bit length many intervals) come from the side
// sequence there.
struct TaskCoder {
    IntervalSink* sink;
    bool marks_side;
};

template <class Coder>
constexpr bool kTaskCoder = std::is_same_v<std::remove_cv_t<Coder>, TaskCoder>;

// The coders of a piece's models in a task, by model number (the order in
// which the piece creates its models); bit m of kCodedModels is set where
// the task codes model m.
template <unsigned kCodedModels>
struct TaskCoders {
    static constexpr unsigned coded_models = kCodedModels;
    TaskCoder coders[4];
    const TaskCoder& operator[](int model) const { return coders[model]; }
};

// Whether a piece with these coders codes model number `model`: all of its
// models, but in a task that computes only some.
template <class Coders>
constexpr bool codes_model(int model) {
    if constexpr (requires { Coders::coded_models; })
        return ((Coders::coded_models >> model) & 1u) != 0;
    else
        return true;
}

// Seven tasks per component, in the order of the pieces; piece 3 (the inner
// coefficients, its longest) is two: the side task codes the bits below the
// leading one and the signs (its models 1 and 2) as the side sequence of the
// lead, which codes the bit lengths (model 0). Without side sequences the
// side task codes nothing and the lead all of piece 3.
constexpr int kTasksPerComponent = 7;
enum class PieceTask { ORDER, INNER_COUNTS, INNER_SIDE, INNER_LEAD, EDGE_COUNTS, EDGES, DC };
constexpr int kInnerSideTask = static_cast<int>(PieceTask::INNER_SIDE);

inline int task_component(int task) { return task / kTasksPerComponent; }
inline PieceTask task_piece(int task) { return static_cast<PieceTask>(task % kTasksPerComponent); }

using InnerLeadCoders = TaskCoders<0b001u>;
using InnerSideCoders = TaskCoders<0b110u>;

inline InnerLeadCoders inner_lead_coders(IntervalSink& sink) {
    return {{{&sink, true}, {nullptr, false}, {nullptr, false}, {nullptr, false}}};
}
inline InnerSideCoders inner_side_coders(IntervalSink& sink) {
    return {{{nullptr, false}, {&sink, false}, {&sink, false}, {nullptr, false}}};
}
