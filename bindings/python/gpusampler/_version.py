"""The package's version: stamped into the copy that a wheel or the sdist
carries, from project(VERSION) and the build; a source tree has none."""

__version__ = "0+unknown"
