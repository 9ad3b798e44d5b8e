/*!40101 SET NAMES utf8 */;
# comment
SELECT `a.b`.`c``d` FROM `db`.`t`; -- x
WITH d AS (DELETE FROM t RETURNING *) SELECT * FROM d