"""Fixtures: one fresh Model per test for each document of models.py."""

import pytest

from models import (decay_doc, empty_doc, example_doc, make, oscillator_doc,
                    square_doc)


@pytest.fixture
def example():
    return make(example_doc())


@pytest.fixture
def osc():
    return make(oscillator_doc())


@pytest.fixture
def osc_fd():
    return make(oscillator_doc(jacobian=False))


@pytest.fixture
def empty():
    return make(empty_doc())


@pytest.fixture
def square():
    return make(square_doc())


@pytest.fixture
def decay():
    return make(decay_doc())
