"""Local test warehouse: the statement REST interface on loopback, DuckDB behind it."""
