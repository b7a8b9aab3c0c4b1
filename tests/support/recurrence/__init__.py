"""The test-side generator of recurrence inputs and artifacts.

One package, grown issue by issue: the builder inputs with their
fermion-pairing catalogues, template inputs and the process models that
produce both; independent codings of the recurrence formats (direct plans and
their digests in :mod:`direct_plan`, the execution manifest skeletons in
:mod:`execution_manifest`); catalogue and process variants for the recursion
builder in :mod:`construction`. Every digest is computed here with hashlib,
independently of the engine, written from the byte and record layouts.
"""
