import _vorlit

print(f"_vorlit imported, ABI version {_vorlit.abi_version()}")
