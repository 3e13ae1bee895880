"""PyInstaller's way to the package's hook, through the ``pyinstaller40``
entry point. Imports nothing of PyInstaller, so the entry point can be read
where PyInstaller is absent."""

import os


def get_hook_dirs() -> list[str]:
    return [os.path.dirname(__file__)]
