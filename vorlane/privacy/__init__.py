"""Privacy-preserving transformers."""
