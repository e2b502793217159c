-- The move of a sent row to Sent_Item, and ISNULL(a, b) for statements written for SQL
-- Server. Both are replaced on every run; replaced rather than dropped, so rights granted
-- on them and objects that use them stay.

-- @ isnull
-- The name in quotes (the same name as unquoted isnull): our connection reads ISNULL( as
-- COALESCE( in statements written for SQL Server.
CREATE OR REPLACE FUNCTION "isnull"(anycompatible, anycompatible) RETURNS anycompatible
LANGUAGE sql IMMUTABLE
AS 'SELECT coalesce($1, $2)'

-- @ SendedSMSMoveToSendItem
CREATE OR REPLACE PROCEDURE SendedSMSMoveToSendItem(SrcTblName varchar, SrcID int)
LANGUAGE plpgsql
AS $$
DECLARE
  -- The table as this installer made it: unquoted, so in lower case, whatever case the
  -- caller writes; the name cut at 30 characters like the server's VARCHAR(30). %I below
  -- quotes it, so a name cannot add statements of its own.
  src text := lower(left(SrcTblName, 30));
  -- The server's clock as text, shaped like SQL Server's default text of a date-time:
  -- "Dec  1 2024  9:05AM".
  now_ timestamp := localtimestamp;
  sendDate varchar(50) := to_char(now_, 'Mon') || ' ' || lpad(to_char(now_, 'FMDD'), 2) || ' '
    || to_char(now_, 'YYYY') || ' ' || lpad(to_char(now_, 'FMHH12'), 2) || ':'
    || to_char(now_, 'MIAM');
BEGIN
  -- One transaction, the call's own: an error (a NULL or duplicate SmsID) rolls both
  -- statements back and reaches the caller as the server's error. The dispatcher's own
  -- table runs as written here, so its plans are kept from call to call; any other
  -- table is named at run time.
  IF src = 'outbox_high_auto' THEN
    INSERT INTO Sent_Item (ID, CustomerID, Mobile_Number, Message, Sent_Number_Try, Send_Date,
      Auto_Send, ServiceLine, ResultCode, DeliveyCode, SmsID)
    SELECT o.SmsID, o.CustomerID, o.Mobile_Number, o.Message, o.Send_Number_Try, sendDate,
      o.Auto_Send, o.ServiceLine, o.ResultCode, o.DeliveyCode, o.SmsID
    FROM Outbox_High_Auto o WHERE o.RowID = SrcID;
    DELETE FROM Outbox_High_Auto o WHERE o.RowID = SrcID;
    RETURN;
  END IF;
  EXECUTE format('INSERT INTO Sent_Item (ID, CustomerID, Mobile_Number, Message, '
    'Sent_Number_Try, Send_Date, Auto_Send, ServiceLine, ResultCode, DeliveyCode, SmsID) '
    'SELECT SmsID, CustomerID, Mobile_Number, Message, Send_Number_Try, $2, Auto_Send, '
    'ServiceLine, ResultCode, DeliveyCode, SmsID FROM %I WHERE RowID = $1', src)
    USING SrcID, sendDate;
  EXECUTE format('DELETE FROM %I WHERE RowID = $1', src) USING SrcID;
END
$$
