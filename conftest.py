# Puts the repository root on sys.path so that tests can import the local
# stand-in service (`service`), the reference SDK (`reference`) and the
# benchmarks (`bench`).
