# PyInstaller's analysis sees neither the names the package resolves on first
# use nor the imports the compiled modules make as they initialise.
hiddenimports = [
    "veltrane._errors",
    "veltrane._models",
    "veltrane._client",
    # What _client imports as it loads; _models needs dataclasses and typing.
    "time",
    "typing",
    "requests",
    "dataclasses",
]
