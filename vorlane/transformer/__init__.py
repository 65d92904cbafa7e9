"""Transformers: reversible (or not) column transformations."""
