"""The arguments of _lower_recurrence_direct_v2 that the recurrence tests
share: the schedule digest they declare and the lowering options (relation
discovery off, leading colour), which a test overrides one at a time."""

SCHEDULE = "5c" * 32

OPTIONS = dict(point_tile_size=64, workspace_mib=16, relation_discovery_mode="off",
               relation_discovery_precision_digits=96, relation_discovery_probe_count=4,
               relation_discovery_verification_probe_count=4, relation_discovery_relative_tolerance=1e-70,
               relation_discovery_absolute_tolerance=1e-80, relation_discovery_seed=1348032079, color_accuracy="lc")
