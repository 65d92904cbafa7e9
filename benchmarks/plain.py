"""SwappingTransformer written as an ordinary Python class.

This is what a user would write instead of importing the compiled module: the
same behaviour on the same base class, one method per operation. The benchmarks
compare the compiled class against it.
"""
from typing import Optional

import numpy as np
import pandas as pd

from vorlane.metadata import Nominal
from vorlane.transformer.base import Transformer
from vorlane.transformer.exceptions import NonInvertibleTransformError


class SwappingTransformer(Transformer):
    """Transforms by shuffling the categories around for a given column."""

    def __init__(self, name: Optional[str], uniform: bool = False):
        if name is not None and type(name) is not str:
            raise TypeError(
                "Argument 'name' has incorrect type (expected str, got {})".format(
                    type(name).__name__
                )
            )
        super().__init__(name=name)
        self.uniform = uniform
        self.categories = None

    def fit(self, df: pd.DataFrame) -> "SwappingTransformer":
        """Fits the given dataframe to the transformer"""
        self.categories = df.loc[:, self.name].value_counts(normalize=True, sort=True, dropna=False)
        if self.uniform:
            p = 1.0 / len(self.categories)
            self.categories = self.categories.apply(lambda x: p)
        return super().fit(df)

    def transform(self, df: pd.DataFrame, **kwargs) -> pd.DataFrame:
        """Transforms the given dataframe using fitted transformer"""
        assert self.categories is not None
        df.loc[:, self.name] = np.random.choice(
            a=self.categories.index, size=len(df), p=self.categories.values
        )
        return df

    def inverse_transform(self, df: pd.DataFrame, **kwargs) -> pd.DataFrame:
        raise NonInvertibleTransformError

    @classmethod
    def from_meta(cls, meta: Nominal) -> "SwappingTransformer":
        return cls(meta.name)
