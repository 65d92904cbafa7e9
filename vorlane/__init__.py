"""Minimal stand-in for the vorlane host framework.

Only the pieces that the native ``vorlane.privacy.masking.swapping`` module
relies on are provided here: column metadata, the transformer base class and
the transformer exceptions.
"""
