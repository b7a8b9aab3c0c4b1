// The member records of the generic evaluation plan of schema version 3 and
// their neighbouring records, all in one include. See record_reading.hpp for
// how every record reads.
#pragma once

#include "core/engine/generic_plan/amplitude_stage.hpp"
#include "core/engine/generic_plan/color_contraction.hpp"
#include "core/engine/generic_plan/color_topology_replay.hpp"
#include "core/engine/generic_plan/contraction_ir.hpp"
#include "core/engine/generic_plan/current_storage.hpp"
#include "core/engine/generic_plan/lowering.hpp"
#include "core/engine/generic_plan/particle_identity_ir.hpp"
#include "core/engine/generic_plan/plan_particles.hpp"
#include "core/engine/generic_plan/propagator_ir.hpp"
#include "core/engine/generic_plan/record_reading.hpp"
#include "core/engine/generic_plan/source_fill.hpp"
#include "core/engine/generic_plan/source_ir.hpp"
#include "core/engine/generic_plan/stage_evaluator_io.hpp"
#include "core/engine/generic_plan/stages.hpp"
#include "core/engine/generic_plan/topology_replay_config.hpp"
#include "core/engine/generic_plan/value_storage.hpp"
