"""Orvik Vask demo studio."""
