"""The test-side generator of recurrence inputs and artifacts.

One package, grown issue by issue, written from the byte and record layouts,
never from the engine's sources; every digest is computed here with hashlib:
builder inputs with their fermion-pairing catalogues, template inputs and the
process models that produce both (:mod:`builder_input`, :mod:`template_input`,
:mod:`processes`), catalogue and process variants for the recursion builder
(:mod:`construction`), and direct plans with their digests (:mod:`direct_plan`).
"""
