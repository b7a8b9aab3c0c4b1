"""Prints what the installed native engine says about itself."""

import pyvorantel._corvesta as corvesta

print("abi_version:", corvesta.abi_version())
print("package_version:", corvesta.package_version())
print("native_build_inputs_sha256:", corvesta.native_build_inputs_sha256())
info = corvesta.target_info()
print("target:", info.triple)
print("cpu_features:", " ".join(info.cpu_features))
