"""A small typed use of the module, checked by a static type checker against
the module's stubs (never run by the tests)."""
from __future__ import annotations

import pyarrow

import vantrel_sql_quarn as quarn


def first_rows(host: str, http_path: str, token: str) -> pyarrow.Table:
    session = quarn.Session(host, http_path, access_token=token, request_timeout_secs=30.0,
                            session_conf={"timezone": "UTC"}, tls_skip_verify=False)
    try:
        statement: quarn.Statement = session.statement()
        statement.set_sql("SELECT * FROM t WHERE id > ? LIMIT 10")
        statement.bind_param(1, "5", "INT")
        statement.set_row_limit(None)
        canceller: quarn.StatementCanceller = statement.canceller()
        executed: quarn.ExecutedStatement = statement.execute()
        schema: pyarrow.Schema = executed.arrow_schema()
        batch: pyarrow.RecordBatch | None = executed.fetch_next_batch()
        rows: int | None = executed.num_modified_rows
        id_: str | None = canceller.statement_id()
        del schema, batch, rows, id_
        return executed.fetch_all_arrow()
    except quarn.QuarnError as e:
        code: str = e.code
        raise RuntimeError(code) from e
    finally:
        session.close()


def poll(session: quarn.Session, statement_id: str) -> str:
    handle: quarn.ExecutedAsyncStatement = session.attach_async_statement(statement_id)
    state, error = handle.status()
    if error is not None:
        return error.message
    stream: quarn.ResultStream = handle.await_result()
    stream.close()
    return state


def catalog(session: quarn.Session) -> pyarrow.Table:
    md: quarn.Metadata = session.metadata()
    streams: list[quarn.ResultStream] = [
        md.list_catalogs(), md.list_schemas(catalog="main", schema_pattern=None),
        md.list_tables(schema_pattern="s%", table_types=("TABLE", "VIEW")),
        md.list_columns(catalog=None, column_pattern="id"),
        md.primary_keys(catalog="c", schema="s", table="t"),
        md.foreign_keys(parent_table="p", foreign_catalog="c", foreign_schema="s",
                        foreign_table="t"),
        md.functions(name_pattern="f%"), md.procedures(catalog="c"), md.type_info()]
    for stream in streams:
        stream.close()
    return md.table_types().fetch_all_arrow()


enabled: bool = quarn.init_logging()
