-- Veskarn UI, build 12: applies the pack's data in the game.
VeskarnUI = { build = 12 }
