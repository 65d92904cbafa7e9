"""Base class of transformers."""


class Transformer:
    """Base class of transformers operating on one column of a DataFrame."""

    def __init__(self, name):
        self.name = name

    @classmethod
    def from_meta(cls, meta):
        """Create a transformer for the column described by ``meta``."""
        return cls(meta.name)

    def fit(self, df):
        """Learn whatever the transformer needs from ``df``; returns self."""
        return self

    def transform(self, df, **kwargs):
        raise NotImplementedError

    def inverse_transform(self, df, **kwargs):
        raise NotImplementedError
