// Exact continuation: a run point is the state at the start of a step of
// one phase, before that step's drive, with each finite driver's held
// position. Nothing else carries over from step to step (cut-off steps are
// worked out afresh from the problem at every drive), so a call started
// from a point a run reached goes on with that run's bits.
#pragma once

#include "velmara/velmara_run.h"

#include "run_control.h"

namespace velmara {

// VELMARA_OK when `start` (not null) fits the problem, else VELMARA_RUN_BAD_START.
int check_start(const VelmaraRunPoint& start, const Arguments& a);
// VELMARA_OK when `end` has room for the problem's point.
int check_end(const VelmaraRunPoint& end, const Arguments& a);

// Frames a run has recorded before recorded step s.
int frames_before(const Arguments& a, int s);

void write_end(VelmaraRunPoint& end, const Arguments& a, const State& s, int phase, int step);

}  // namespace velmara
