"""The test-side generator of the recurrence inputs: builder inputs with their
fermion-pairing catalogues, template inputs, and the process models that
produce both. Every digest is computed here with hashlib, independently of
the engine."""
