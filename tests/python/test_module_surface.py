
import pytest

import pyvorantel._corvesta as c

EXCEPTIONS = [
    ("CorvestaError", Exception),
    ("ArtifactError", c.CorvestaError),
    ("CompatibilityError", c.CorvestaError),
    ("EvaluationError", c.CorvestaError),
    ("SelectorError", c.EvaluationError),
    ("ModelParameterError", c.EvaluationError),
]

# Public names in the order the module adds them (classes and functions that
# are not built yet join this list where they belong).
PUBLIC_NAMES = [
    "CorvestaError", "ArtifactError", "CompatibilityError", "EvaluationError", "SelectorError",
    "ModelParameterError",
    "Runtime", "ProcessPhysics", "ExternalParticle", "HelicityConfiguration", "ColorFlow",
    "ContractedColorComponent", "ReductionGroup", "PhysicsReduction", "ModelParameter",
    "ResolvedEvaluation", "TargetInfo",
    "abi_version", "package_version", "native_build_inputs_sha256", "target_info",
    "_preflight_eager_kernel_pack", "_compile_tarnex_plane_application_v2", "_build_recurrence_bootstrap_v1",
    "_eager_direct_descriptor_v1",
    "_load_eager_reduction_groups_v1", "_load_eager_exact_sections_v1", "_load_recurrence_exact_sections_v1",
    "_lower_eager_runtime_v1",
    "_lower_recurrence_direct_v2",
    "_validate_recurrence_template_input_v1",
    "_build_on_the_fly_process_seeds_v1", "_build_on_the_fly_process_seed_v1", "_inspect_on_the_fly_process_seed_v1",
]


@pytest.mark.parametrize("name,base", EXCEPTIONS, ids=[n for n, _ in EXCEPTIONS])
def test_exception_class(name, base):
    cls = getattr(c, name)
    assert cls.__bases__ == (base,)
    assert cls.__name__ == cls.__qualname__ == name
    assert cls.__module__ == "_corvesta"
    assert cls.__doc__ is None
    error = cls("artifact manifest \"x\" is not canonical")
    assert error.args == ("artifact manifest \"x\" is not canonical",)
    assert str(error) == "artifact manifest \"x\" is not canonical"


def test_exception_hierarchy_catches():
    for cls in (c.ArtifactError, c.CompatibilityError, c.EvaluationError, c.SelectorError,
                c.ModelParameterError):
        with pytest.raises(c.CorvestaError):
            raise cls("x")
    for cls in (c.SelectorError, c.ModelParameterError):
        with pytest.raises(c.EvaluationError):
            raise cls("x")
    for cls in (c.ArtifactError, c.CompatibilityError):
        assert not issubclass(cls, c.EvaluationError)
    assert not issubclass(ValueError, c.CorvestaError)


def test_all_lists_the_public_names_in_addition_order():
    assert c.__all__ == PUBLIC_NAMES
    for name in PUBLIC_NAMES:
        assert hasattr(c, name)
    public = {n for n in vars(c) if not n.startswith("__")}
    assert public == set(PUBLIC_NAMES)


def test_module_definition():
    assert c.__name__ == "pyvorantel._corvesta"
    assert c.__doc__ == ""


# The three seed functions carry their documentation after the signature;
# the text is the generator's contract with its callers, line for line.
SEED_FUNCTION_DOCS = [
    ("_build_on_the_fly_process_seed_v1",
     "(source_projection_json, recurrence_template_catalog_json, direct_template_catalog_json, "
     "prepared_kernel_pack_digest)",
     "Private singleton wrapper retained for callers of the original bridge."),
    ("_build_on_the_fly_process_seeds_v1",
     "(ordered_source_projection_jsons, recurrence_template_catalog_json, direct_template_catalog_json, "
     "prepared_kernel_pack_digest)",
     "Private ordered cold-path bridge used by the on-the-fly artifact writer.\n"
     "\n"
     "The four byte/string inputs are the complete boundary: in particular this\n"
     "function accepts no recurrence builder input, physical color plan, DAG, or\n"
     "direct-plan payload."),
    ("_inspect_on_the_fly_process_seed_v1", "(payload)",
     "Private authoritative decoder used to bind a compact seed to the JSON\n"
     "execution manifest and publication audit."),
]


@pytest.mark.parametrize("name,signature,doc", SEED_FUNCTION_DOCS, ids=[n for n, _, _ in SEED_FUNCTION_DOCS])
def test_seed_function_documentation_follows_its_signature(name, signature, doc):
    function = getattr(c, name)
    assert function.__text_signature__ == signature
    assert function.__doc__ == doc
