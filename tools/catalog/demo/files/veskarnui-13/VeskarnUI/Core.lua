-- Veskarn UI, build 13: applies the pack's data in the game.
VeskarnUI = { build = 13 }
