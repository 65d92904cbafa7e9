"""Exceptions raised by transformers."""


class NonInvertibleTransformError(Exception):
    """Raised when a transformer cannot be inverted."""
