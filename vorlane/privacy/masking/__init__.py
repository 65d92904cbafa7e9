"""Masking transformers (the native ``swapping`` module is installed here)."""
