-- The options panel of Tidemark 2.3.0.
Tidemark.options = {}
