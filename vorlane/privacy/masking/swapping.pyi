from typing import Any, Optional

import pandas as pd

from vorlane.metadata import Nominal
from vorlane.transformer.base import Transformer

class SwappingTransformer(Transformer):
    """Transforms by shuffling the categories around for a given column."""

    name: Optional[str]
    uniform: Any
    categories: Optional[pd.Series]

    def __init__(self, name: Optional[str], uniform: bool = ...) -> None: ...
    def fit(self, df: pd.DataFrame) -> "SwappingTransformer": ...
    def transform(self, df: pd.DataFrame, **kwargs: Any) -> pd.DataFrame: ...
    def inverse_transform(self, df: pd.DataFrame, **kwargs: Any) -> pd.DataFrame: ...
    @classmethod
    def from_meta(cls, meta: Nominal) -> "SwappingTransformer": ...
