"""The test-side generator of recurrence inputs and artifacts.

One package, grown issue by issue: independent codings of the recurrence
formats (direct plans and their digests in :mod:`direct_plan`, the execution
manifest skeleton in :mod:`execution_manifest`) written from the byte and
record layouts, never from the engine's sources.
"""
"""The test-side generator of the recurrence inputs: builder inputs with their
fermion-pairing catalogues, template inputs, and the process models that
produce both. Every digest is computed here with hashlib, independently of
the engine."""
