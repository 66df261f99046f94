-- The options panel of Tidemark 2.4.0.
Tidemark.options = {}
