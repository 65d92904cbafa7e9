"""Column metadata descriptions."""


class Nominal:
    """Metadata description of a nominal (categorical) column."""

    def __init__(self, name):
        self.name = name

    def __repr__(self):
        return "{}(name={!r})".format(type(self).__name__, self.name)
