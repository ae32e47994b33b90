"""The module as a whole: attributes, classes without constructors."""
import pytest

from .conftest import quarn

pytestmark = pytest.mark.timeout(60)


def test_module_attributes_in_order():
    assert quarn.__version__ == "1.0.0"
    names = [n for n in vars(quarn) if not n.startswith("_") or n == "__version__"]
    assert names == ["__version__", "QuarnError", "Session", "Statement", "ExecutedStatement",
                     "StatementCanceller", "ExecutedAsyncStatement", "Metadata",
                     "ResultStream", "init_logging", "reset_logging"]
    assert issubclass(quarn.QuarnError, Exception)
    assert quarn.QuarnError.__module__ == "vantrel_sql_quarn"
    assert quarn.QuarnError.__name__ == "QuarnError"


def test_import_already_installed_the_logging_bridge():
    assert quarn.init_logging() is False
    assert quarn.init_logging() is False
    assert quarn.reset_logging() is None


@pytest.mark.parametrize("name", ["Statement", "ExecutedStatement", "StatementCanceller",
                                  "ExecutedAsyncStatement", "Metadata", "ResultStream"])
def test_classes_without_constructor_refuse_calls(name):
    with pytest.raises(TypeError) as e:
        getattr(quarn, name)()
    assert str(e.value) == f"cannot create 'vantrel_sql_quarn.{name}' instances", name


def test_objects_have_no_instance_dict():
    with pytest.raises(TypeError):
        quarn.Session("h", "/sql/1.0/warehouses/w", bogus=1)
    assert not hasattr(quarn.Session, "__dictoffset__") or quarn.Session.__dictoffset__ == 0
