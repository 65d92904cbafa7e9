"""Pickling and copying transformers, their class and their methods."""
import copy
import pickle

import numpy as np
import pandas as pd
import pytest

PROTOCOLS = list(range(2, pickle.HIGHEST_PROTOCOL + 1))


@pytest.fixture(params=[False, True], ids=["proportional", "uniform"])
def fitted(T, request):
    t = T("c", request.param)
    t.fit(pd.DataFrame({"c": ["a", "a", "a", "b", "c", None], "o": range(6)}))
    return t


def draws(t, seed):
    np.random.seed(seed)
    frame = pd.DataFrame({"c": pd.Series(["?"] * 300, dtype=object), "o": range(300)})
    assert t.transform(frame) is frame
    return frame


def assert_same_transformer(copied, original):
    assert type(copied) is type(original)
    assert copied is not original
    assert (copied.name, copied.uniform) == (original.name, original.uniform)
    assert copied.categories is not original.categories
    pd.testing.assert_series_equal(copied.categories, original.categories)
    pd.testing.assert_frame_equal(draws(copied, 11), draws(original, 11))


@pytest.mark.parametrize("protocol", PROTOCOLS)
def test_pickle_fitted(fitted, protocol):
    assert_same_transformer(pickle.loads(pickle.dumps(fitted, protocol)), fitted)


def test_deepcopy_fitted(fitted):
    assert_same_transformer(copy.deepcopy(fitted), fitted)


@pytest.mark.parametrize("protocol", PROTOCOLS)
def test_pickle_unfitted(T, protocol):
    t = pickle.loads(pickle.dumps(T("c", 1), protocol))
    assert type(t) is T and (t.name, t.uniform, t.categories) == ("c", 1, None)
    with pytest.raises(AssertionError):
        t.transform(pd.DataFrame({"c": [1]}))


# Functions reduce to their qualified names, which every protocol resolves.
@pytest.mark.parametrize("protocol", range(pickle.HIGHEST_PROTOCOL + 1))
@pytest.mark.parametrize("attribute", ["__init__", "fit", "transform", "inverse_transform"])
def test_class_and_methods_pickle_by_reference(T, protocol, attribute):
    assert pickle.loads(pickle.dumps(T, protocol)) is T
    function = T.__dict__[attribute]
    assert pickle.loads(pickle.dumps(function, protocol)) is function
    assert copy.deepcopy(function) is function
    assert copy.copy(function) is function


@pytest.mark.parametrize("protocol", PROTOCOLS)
def test_bound_methods_pickle(fitted, protocol):
    bound = pickle.loads(pickle.dumps(fitted.transform, protocol))
    assert bound.__func__ is type(fitted).__dict__["transform"]
    pd.testing.assert_frame_equal(draws(bound.__self__, 5), draws(fitted, 5))
    from_meta = pickle.loads(pickle.dumps(type(fitted).from_meta, protocol))
    assert from_meta.__self__ is type(fitted)
    assert type(from_meta(fitted)) is type(fitted)
